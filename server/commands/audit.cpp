/*
 * Recomputes the chain of reports from its first link, for a database or a published list, and
 * names the first report that differs. runAudit parses the options and picks auditDatabase or
 * auditList; both load the public key, recompute the links and end in reportAudit, which also
 * holds the chain against a checkpoint when one is given. Findings travel as Polish text, where an
 * empty string means agreement. Status 0 is agreement, 1 a difference or a database unfit for the
 * audit, 2 a wrong command line or a failed read or write.
 */
#include "server/commands/audit.hpp"

#include "server/base/file.hpp"
#include "server/base/options.hpp"
#include "server/base/plural.hpp"
#include "server/base/text.hpp"
#include "server/evidence/checkpoint.hpp"
#include "server/evidence/publiclist.hpp"
#include "server/evidence/receipt.hpp"
#include "server/sms/smstext.hpp"
#include "server/tlog/listlog.hpp"
#include "server/tlog/note.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <map>

namespace server
{

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer audit (--db PLIK | --list PLIK) --public-key PLIK\n"
    "                          [--checkpoint PLIK] [--log-checkpoint PLIK]\n"
    "\n"
    "Sprawdza bazę zgłoszeń po etapie: przelicza łańcuch zgłoszeń od początku i porównuje\n"
    "z nim ogniwo zapisane przy każdym zgłoszeniu, sprawdza podpis każdego potwierdzenia\n"
    "i to, że żadnego numeru nie brakuje ani żadne zgłoszenie HTTPS po pierwszym podpisanym\n"
    "nie jest bez podpisu. Zgłoszenie dopisane, usunięte, zmienione albo\n"
    "przestawione poza serwerem zmienia łańcuch: audit wskazuje pierwsze takie zgłoszenie.\n"
    "Z --list to samo dla opublikowanej listy (export --public), bez podpisów. Z punktem\n"
    "kontrolnym sprawdza jeszcze jego podpis i to, że historia do niego jest dokładnie tą,\n"
    "którą podpisano; zgłoszenia, których punkt nie obejmuje, choć mają czas do niego\n"
    "(SMS-y wczytane po etapie), wypisuje osobno. Przy --db sprawdza też, że każde\n"
    "zgłoszenie SMS ma zapisany SMS, który czyta się jako zgłoszenie tej sumy. Z --list\n"
    "i punktem kontrolnym dziennika (/checkpoint albo <baza>.punkt-dziennika.txt, z\n"
    "kontrasygnatami świadków) sprawdza, że pierwsze zgłoszenia listy dają drzewo, którego\n"
    "korzeń ten punkt podpisał: lista jest dziennikiem, który widzieli świadkowie.\n"
    "\n"
    "  --db PLIK          baza zgłoszeń\n"
    "  --list PLIK        opublikowana lista zgłoszeń (CSV z export --public)\n"
    "  --public-key PLIK  klucz publiczny etapu (PEM z ogłoszenia, public-key)\n"
    "  --checkpoint PLIK  opublikowany punkt kontrolny\n"
    "  --log-checkpoint PLIK\n"
    "                     punkt kontrolny dziennika (tylko z --list)\n"
    "  --help             wypisuje ten opis\n"
    "\n"
    "Kod wyjścia: 0, gdy łańcuch się zgadza; 1, gdy któreś zgłoszenie się różni (albo baza\n"
    "nie ma łańcucha tego klucza, albo plik bazy jest uszkodzony); 2 przy błędnym wywołaniu\n"
    "lub gdy czegoś nie da się odczytać.\n";

constexpr OptionSpec optionSpecs[] = {
    {"db"}, {"list"}, {"public-key"}, {"checkpoint"}, {"log-checkpoint"},
};

// A published list is a few hundred bytes a report.
constexpr std::size_t maxListBytes = std::size_t{1} << 30;
constexpr std::size_t maxCheckpointBytes = std::size_t{1} << 20;

// "zgłoszenia nr 4, choć baza nadała ten numer", or "zgłoszeń nr 4–6, choć
// baza nadała te numery".
std::string missingNumbers(std::int64_t first, std::int64_t last)
{
    // The phrase is in the genitive, to follow "nie ma", and first must not be above last: 4 and 4
    // name one number, 4 and 6 the range 4–6.
    if (first == last)
        return "zgłoszenia nr " + std::to_string(first) + ", choć baza nadała ten numer";
    return "zgłoszeń nr " + std::to_string(first) + "–" + std::to_string(last) +
           ", choć baza nadała te numery";
}

// Why the report `row` (with its facts) parts from the chain: every
// reason, joined; empty when it agrees. `expected` is its recomputed link,
// `previousNumber` the number of the row before it (0 for none).
std::string rowProblems(const KeyHandle &key, const ChainRow &row, const std::string &expected,
                        std::int64_t previousNumber, bool signedBefore)
{
    // Problems are collected rather than returned at the first, so that a report's message gives
    // all its reasons. The caller must have checked row.facts, which is dereferenced below.
    std::vector<std::string> problems;
    // With previousNumber 3 and a row numbered 7, the numbers 4 to 6 are named as missing.
    if (row.number > previousNumber + 1)
        problems.push_back("przed nim nie ma " +
                           missingNumbers(previousNumber + 1, row.number - 1) + " (usunięte?)");
    if (!row.link)
        problems.push_back("nie ma ogniwa łańcucha, więc zapisano je poza serwerem");
    else if (*row.link != expected)
        problems.push_back("jego ogniwo w bazie nie jest przeliczonym z jego danych i ogniw "
                           "przed nim: zmieniono jego numer, czas, kanał lub sumę albo usunięto "
                           "lub przestawiono zgłoszenie przed nim");
    if (row.signature && !verifyReceipt(key, *row.facts, *row.signature))
        problems.push_back("podpis jego potwierdzenia nie pasuje do jego numeru, czasu, kanału "
                           "i sumy");
    // A database with a chain takes HTTPS reports only from a server with
    // its key, which signs each of them.
    if (!row.signature && signedBefore && row.facts->channel == "https")
        problems.push_back("nie ma podpisu, a serwer z kluczem łańcucha podpisuje każde "
                           "zgłoszenie HTTPS: zapisano je poza serwerem albo usunięto podpis");
    std::string joined;
    for (const std::string &problem : problems)
        joined += (joined.empty() ? "" : "; ") + problem;
    return joined;
}

// "nr 5 (2022-03-27 21:59:58.012345 UTC, https, suma 9f86…)" or "nr 5".
std::string describeRow(const ChainRow &row)
{
    if (!row.facts)
        return "nr " + std::to_string(row.number);
    // Channel and sum are text out of the audited file, so they go through terminalSafe before
    // they reach a terminal.
    return "nr " + std::to_string(row.number) + " (" + formatIsoUtc(row.facts->received) + ", " +
           terminalSafe(row.facts->channel) + ", suma " + terminalSafe(row.facts->sha256) + ")";
}

struct FileRead {
    std::string text;
    std::string error; // in Polish, naming the file; empty when read
};

FileRead readNamedFile(const std::string &path, std::size_t maxBytes)
{
    WholeFile file = readWholeFile(AT_FDCWD, path, maxBytes, true);
    if (file.failure != ReadFailure::none)
        return {{}, "nie można odczytać " + path + ": " + describeReadFailure(file, maxBytes)};
    return {std::move(file.bytes), {}};
}

// The checkpoint at `path` held against `recomputed` (a chain whose links
// were recomputed from its reports): empty when its signature is the
// key's and the history up to it is the one it states; otherwise why not.
// `said` gets the line that describes it when it could be read.
struct CheckpointVerdict {
    std::string said;     // what it states, for the result
    std::string mismatch; // why it does not hold, in Polish; empty when it does
    std::string error;    // the file could not be read as a checkpoint
    // Reports it does not cover that have a time by its moment, when its
    // signature holds (attestedOnlyByOrganizers).
    std::vector<LinkedReport> attested;
};

CheckpointVerdict holdAgainstCheckpoint(const KeyHandle &key, const std::string &path,
                                        std::span<const LinkedReport> recomputed)
{
    CheckpointVerdict verdict;
    FileRead file = readNamedFile(path, maxCheckpointBytes);
    if (!file.error.empty()) {
        verdict.error = file.error;
        return verdict;
    }
    ReadCheckpoint read = readSignedCheckpoint(file.text);
    if (!read.error.empty()) {
        verdict.error = path + ": " + read.error;
        return verdict;
    }
    const Checkpoint &checkpoint = read.checkpoint;
    // Set before the key and signature are checked, so that a checkpoint that fails them is still
    // described in the result. The moment is kept in seconds and scaled to microseconds for
    // formatting.
    verdict.said =
        "punkt kontrolny z " +
        formatIsoInOffset(checkpoint.moment.unixSeconds * 1'000'000,
                          checkpoint.moment.utcOffsetSeconds) +
        (checkpoint.madeAfterwards ? ", zrobiony później (" + formatIsoUtc(checkpoint.madeAt) + ")"
                                   : ", podpisany w terminie") +
        ": do zgłoszenia nr " + std::to_string(checkpoint.lastNumber) + ", " +
        counted(checkpoint.count, reportForms);
    // The order matters: a foreign key is named as such before the signature is tried, and the
    // history is compared only once the signature holds, since an unsigned statement proves
    // nothing about it.
    if (checkpoint.keyIdentifier != keyIdentifier(key))
        verdict.mismatch = "punkt kontrolny jest pod innym kluczem (" +
                           keyFingerprint(checkpoint.keyIdentifier) + ")";
    else if (std::string bad = checkCheckpointSignature(key, read); !bad.empty())
        verdict.mismatch = bad;
    else {
        verdict.mismatch = compareWithCheckpoint(checkpoint, recomputed);
        // Filled even when the comparison just made found a mismatch; in the two branches above it
        // stays empty, so no report is listed on the word of a bad signature.
        verdict.attested = attestedOnlyByOrganizers(checkpoint, recomputed);
    }
    return verdict;
}

// The section of the reports only the organizers attest, when there are
// any: a jury weighs them apart from what the checkpoint proves.
void printAttested(std::span<const LinkedReport> attested)
{
    if (attested.empty())
        return;
    std::printf("Dodane po punkcie kontrolnym: poświadczają je tylko organizatorzy (%zu):\n",
                attested.size());
    for (const LinkedReport &report : attested)
        std::printf("  zgłoszenie nr %lld (%s, %s)\n", static_cast<long long>(report.facts.number),
                    terminalSafe(report.facts.channel).c_str(),
                    formatIsoUtc(report.facts.received).c_str());
}

// Prints the result of a chain's audit, with the checkpoint's when given,
// and gives the exit status.
int reportAudit(const AuditConfig &config, const KeyHandle &key, const std::string &differs,
                const std::string &counts, std::span<const LinkedReport> recomputed,
                const std::string &logSaid = {})
{
    std::string fingerprint = keyFingerprint(keyIdentifier(key));
    CheckpointVerdict checkpoint;
    if (!config.checkpointPath.empty()) {
        // The checkpoint is read before anything is printed, so an unreadable one ends with status
        // 2 and no partial result on standard output.
        checkpoint = holdAgainstCheckpoint(key, config.checkpointPath, recomputed);
        if (!checkpoint.error.empty()) {
            writeLogLine(checkpoint.error);
            return 2;
        }
    }
    if (!differs.empty())
        std::printf("NIE ZGADZA SIĘ: %s.\n", differs.c_str());
    // The chain's own difference and the checkpoint's are printed separately, as either can occur
    // without the other: a chain whose links were all made again after a change agrees with itself
    // but not with what was signed.
    if (!checkpoint.mismatch.empty())
        std::printf("NIE ZGADZA SIĘ z punktem kontrolnym: %s.\n", checkpoint.mismatch.c_str());
    // These two alone decide between 0 and 1; the attested reports printed below don't count as a
    // difference. A disagreement with the log's checkpoint arrives already within differs.
    bool agrees = differs.empty() && checkpoint.mismatch.empty();
    if (agrees)
        std::printf("Łańcuch zgłoszeń się zgadza (klucz %s): %s.\n", fingerprint.c_str(),
                    counts.c_str());
    else
        std::printf("Sprawdzono łańcuch klucza %s: %s.\n", fingerprint.c_str(), counts.c_str());
    if (!checkpoint.said.empty())
        std::printf("%s %s.\n", checkpoint.mismatch.empty() ? "Zgadza się" : "Nie zgadza się",
                    checkpoint.said.c_str());
    if (!logSaid.empty())
        std::printf("%s.\n", logSaid.c_str());
    printAttested(checkpoint.attested);
    // printf may only fill a buffer, so a failed write can first show at the flush. Status 2 then
    // replaces the verdict, so that a script does not take a lost result for agreement.
    if (std::fflush(stdout) != 0) {
        writeLogLine("nie udało się wypisać wyniku");
        return 2;
    }
    return agrees ? 0 : 1;
}

// The first report of a published list that parts from the chain its
// links state, or the first number missing from it, and why, in Polish;
// empty when the list is whole.
std::string listDiffers(const std::string &identifier, std::span<const LinkedReport> reports)
{
    std::string differs;
    if (std::optional<ChainMismatch> mismatch = checkChain(identifier, reports)) {
        const LinkedReport &report = reports[mismatch->index];
        differs = "zgłoszenie nr " + std::to_string(mismatch->number) + " (" +
                  formatIsoUtc(report.facts.received) + ", " + report.facts.channel + ", suma " +
                  report.facts.sha256 + "), wiersz " + std::to_string(mismatch->index + 2) +
                  " listy: " +
                  (mismatch->numberOrder
                       ? "jego numer nie jest większy od numeru zgłoszenia przed nim"
                       : "jego ogniwo na liście nie jest przeliczonym z jego danych i ogniw przed "
                         "nim: zmieniono je albo dopisano, usunięto lub przestawiono zgłoszenie "
                         "przed nim");
    }
    // The database numbers its reports 1, 2, 3...: a number missing from
    // the list is a report dropped from it, even with the links made again.
    if (differs.empty()) {
        std::int64_t previous = 0;
        for (std::size_t i = 0; i < reports.size() && differs.empty(); ++i) {
            std::int64_t number = reports[i].facts.number;
            if (number > previous + 1)
                differs = "zgłoszenie nr " + std::to_string(number) + ", wiersz " +
                          std::to_string(i + 2) + " listy: przed nim nie ma " +
                          (number == previous + 2 ? "zgłoszenia nr " + std::to_string(number - 1)
                                                  : "zgłoszeń nr " + std::to_string(previous + 1) +
                                                        "–" + std::to_string(number - 1)) +
                          ", a baza numeruje zgłoszenia po kolei: usunięto je z listy";
            previous = number;
        }
    }
    return differs;
}

} // namespace

// Walks the rows in the order given, which must be that of their numbers, and keeps only the first
// difference. Later rows are still walked, so that the counts and the recomputed chain cover every
// report that has facts.
ChainAudit auditChain(const KeyHandle &key, std::span<const ChainRow> rows,
                      std::int64_t lastNumberGiven)
{
    ChainAudit audit;
    std::string identifier = keyIdentifier(key);
    std::string previous = firstLink(identifier);
    std::int64_t previousNumber = 0;
    for (const ChainRow &row : rows) {
        std::string problems;
        // A row with a link but no facts does not advance previous, so the next report is
        // recomputed from the last one that still has facts. previousNumber does advance, so the
        // number is not reported again as a gap.
        if (!row.facts) {
            problems = "nie ma go w bazie, choć zostało jego ogniwo: usunięto je poza serwerem";
        } else {
            ++audit.reports;
            // Built on the recomputed link, not the stored one: a changed report therefore feeds
            // into every expected link after it, and a stored link can't vouch for itself.
            std::string expected = nextLink(identifier, previous, *row.facts);
            // signedReports counts only earlier rows at this point, so unsigned HTTPS reports
            // ahead of the first signed one are not held against the database.
            problems = rowProblems(key, row, expected, previousNumber, audit.signedReports > 0);
            ++(row.signature ? audit.signedReports : audit.unsignedReports);
            // expected is copied here first, because the next statement moves it into previous.
            audit.recomputed.push_back({*row.facts, expected});
            previous = std::move(expected);
        }
        // One change can make the rows after it differ too, so later problems must not replace the
        // first.
        if (!problems.empty() && !audit.differs) {
            audit.differs = row.number;
            audit.reason = "zgłoszenie " + describeRow(row) + ": " + problems;
        }
        previousNumber = row.number;
    }
    // Reports removed from the end leave a chain that still adds up, so the last number given is
    // needed to notice them: with a last row 7 and lastNumberGiven 9, differs becomes 8 and the
    // reason names 8–9.
    if (lastNumberGiven > previousNumber && !audit.differs) {
        audit.differs = previousNumber + 1;
        audit.reason = "po zgłoszeniu nr " + std::to_string(previousNumber) + " nie ma " +
                       missingNumbers(previousNumber + 1, lastNumberGiven) +
                       ": usunięto je poza serwerem";
    }
    return audit;
}

// Holds each SMS report against its stored message and returns the first that does not fit, or an
// empty finding. Rows without facts are passed over, as auditChain already reports them.
SmsFinding checkSmsReports(std::span<const ChainRow> rows,
                           std::span<const StoredSmsMessage> messages)
{
    // The map holds pointers into messages, which must last through the call. Messages with
    // reportNumber 0 are left out as tied to no report; should two name the same report, emplace
    // keeps the first.
    std::map<std::int64_t, const SmsMessage *> byReport;
    for (const StoredSmsMessage &stored : messages)
        if (stored.reportNumber != 0)
            byReport.emplace(stored.reportNumber, &stored.message);
    for (const ChainRow &row : rows) {
        if (!row.facts || row.facts->channel != "sms")
            continue;
        auto found = byReport.find(row.number);
        std::string problem;
        if (found == byReport.end()) {
            problem = "nie ma zapisanego SMS-a, z którego je przyjęto";
        } else {
            // The stored text is read afresh, so the sum is compared with what the message itself
            // says. The tests go from reading to sum to time, and the first that fails gives the
            // reason.
            SmsTextReading reading = readSmsText(found->second->text);
            if (reading.reading != SmsReading::report)
                problem = "jego zapisany SMS nie jest zgłoszeniem („" +
                          describeSmsReading(reading.reading, reading.checksumLength) + "”)";
            else if (reading.sha256 != row.facts->sha256)
                problem = "jego zapisany SMS podaje inną sumę (" + reading.sha256 + ")";
            else if (found->second->received != row.facts->received)
                problem = "jego zapisany SMS odebrano o innym czasie (" +
                          formatIsoUtc(found->second->received) + ")";
        }
        if (!problem.empty())
            return {row.number, "zgłoszenie " + describeRow(row) + ": " + problem +
                                    ": zmieniono zgłoszenie albo SMS poza serwerem"};
    }
    return {};
}

ParsedConfig<AuditConfig> parseAuditConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    // An error wins over --help; help in turn returns before the required options are checked, so
    // that --help works alone.
    if (!options.error.empty())
        return usageError(options.error);
    ParsedConfig<AuditConfig> parsed;
    parsed.help = options.help;
    if (options.help)
        return parsed;
    if (!options.positionals.empty())
        return usageError("nieoczekiwany argument: " + options.positionals[0]);
    std::optional<std::string> db = optionValue(options, "db");
    std::optional<std::string> list = optionValue(options, "list");
    // Presence is tested, not content: --db= together with --list is refused as well, although its
    // value is empty.
    if (db && list)
        return usageError("opcje --db i --list wykluczają się");
    if ((!db || db->empty()) && (!list || list->empty()))
        return usageError("brak opcji --db PLIK albo --list PLIK");
    std::optional<std::string> key = optionValue(options, "public-key");
    if (!key || key->empty())
        return usageError("brak opcji --public-key PLIK");
    std::optional<std::string> checkpoint = optionValue(options, "checkpoint");
    if (checkpoint && checkpoint->empty())
        return usageError("--checkpoint wymaga pliku punktu kontrolnego");
    std::optional<std::string> logCheckpoint = optionValue(options, "log-checkpoint");
    if (logCheckpoint && logCheckpoint->empty())
        return usageError("--log-checkpoint wymaga pliku punktu kontrolnego dziennika");
    // Only auditList reads the log's checkpoint; accepted with --db, it would go unchecked without
    // a word.
    if (logCheckpoint && !list)
        return usageError("--log-checkpoint sprawdza opublikowaną listę: podaj --list");
    // Exactly one of the first two paths is non-empty by now, which runAudit relies on to choose
    // the audit. A checkpoint not given becomes an empty path, which stands for none.
    parsed.config = {db.value_or(""), list.value_or(""), *key, checkpoint.value_or(""),
                     logCheckpoint.value_or("")};
    return parsed;
}

// Goes from what rules an audit out to what it finds: the key, the file's integrity, the chain's
// key, then the reports. Failures to read give 2 with a line on standard error; findings about the
// database give 1 with text on standard output.
int auditDatabase(const AuditConfig &config)
{
    LoadedKey key = loadPublicKey(config.publicKeyPath);
    if (!key.key) {
        writeLogLine(key.error);
        return 2;
    }
    OpenedStore opened = ReportStore::open(config.databasePath, OpenMode::readOnly);
    if (!opened.store) {
        writeLogLine(opened.error);
        return 2;
    }
    // A chain read from damaged pages may still add up, or not, by chance:
    // whatever it says, such a file is no evidence until it is mended.
    if (std::string damage = opened.store->checkIntegrity(); !damage.empty()) {
        std::printf("Plik bazy %s nie przechodzi testu spójności SQLite (PRAGMA "
                    "integrity_check), %s. Zgłoszeniom z uszkodzonego pliku nie można ufać; "
                    "sprawdź kopię zapasową bazy.\n",
                    terminalSafe(config.databasePath).c_str(), terminalSafe(damage).c_str());
        return 1;
    }
    ChainRead chain = opened.store->readChain();
    if (!chain.error.empty()) {
        writeLogLine("nie można odczytać bazy " + config.databasePath + ": " + chain.error);
        return 2;
    }
    std::string identifier = keyIdentifier(key.key);
    std::string fingerprint = keyFingerprint(identifier);
    // Tested before the comparison below, where an empty identifier would be taken for another
    // key.
    if (chain.keyIdentifier.empty()) {
        std::printf("Baza %s nie ma łańcucha zgłoszeń: zglos-serwer serve nigdy nie otworzył "
                    "jej z --receipt-key.\n",
                    terminalSafe(config.databasePath).c_str());
        return 1;
    }
    // The identifier enters every link, so under another key the reports would be named as changed
    // though nobody touched them; showing both keys points to the real cause.
    if (chain.keyIdentifier != identifier) {
        std::printf("Baza ma łańcuch zgłoszeń klucza %s (odcisk %s), a podany klucz publiczny "
                    "to %s (odcisk %s).\n",
                    terminalSafe(chain.keyIdentifier).c_str(),
                    terminalSafe(keyFingerprint(chain.keyIdentifier)).c_str(), identifier.c_str(),
                    fingerprint.c_str());
        return 1;
    }
    SmsReadResult messages = opened.store->readSmsMessages();
    if (!messages.error.empty()) {
        writeLogLine("nie można odczytać bazy " + config.databasePath + ": " + messages.error);
        return 2;
    }
    ChainAudit audit = auditChain(key.key, chain.rows, chain.lastNumberGiven);
    // The lower number wins, so the result names the earliest report whichever check found it: a
    // chain difference at 7 gives way to an SMS finding at 4. At the same number the chain's
    // reason stays.
    if (SmsFinding sms = checkSmsReports(chain.rows, messages.messages);
        sms.number && (!audit.differs || *sms.number < *audit.differs)) {
        audit.differs = sms.number;
        audit.reason = std::move(sms.reason);
    }
    std::string counts = counted(audit.reports, reportForms) + ", podpisanych " +
                         std::to_string(audit.signedReports) + ", bez podpisu " +
                         std::to_string(audit.unsignedReports);
    return reportAudit(config, key.key, audit.differs ? audit.reason : "", counts,
                       audit.recomputed);
}

int auditList(const AuditConfig &config)
{
    LoadedKey key = loadPublicKey(config.publicKeyPath);
    if (!key.key) {
        writeLogLine(key.error);
        return 2;
    }
    FileRead file = readNamedFile(config.listPath, maxListBytes);
    if (!file.error.empty()) {
        writeLogLine(file.error);
        return 2;
    }
    ReadPublicList list = readPublicList(file.text);
    if (!list.error.empty()) {
        writeLogLine(config.listPath + ": " + list.error);
        return 2;
    }
    std::string identifier = keyIdentifier(key.key);
    std::string differs = listDiffers(identifier, list.reports);
    // What the list's reports make, whatever links it states: what the
    // checkpoint signed.
    std::vector<LinkedReport> recomputed = list.reports;
    std::vector<ReceiptFacts> facts;
    for (const LinkedReport &report : list.reports)
        facts.push_back(report.facts);
    // links[i] belongs to facts[i], both in the list's order. The new links go into the copy, so
    // list.reports keeps the stated ones.
    std::vector<std::string> links = extendChain(identifier, firstLink(identifier), facts);
    for (std::size_t i = 0; i < recomputed.size(); ++i)
        recomputed[i].link = links[i];
    std::string counts =
        counted(static_cast<std::int64_t>(list.reports.size()), reportForms) + " na liście";
    LogVerdict log;
    // The log is tried only on a list that holds by itself; otherwise the difference already found
    // stays the reason, and the log's checkpoint is not read.
    if (!config.logCheckpointPath.empty() && differs.empty()) {
        FileRead checkpoint = readNamedFile(config.logCheckpointPath, maxNoteBytes);
        // A failed read is put into the verdict as its unreadable text, so the one test below
        // covers it and a checkpoint that can't be understood.
        log = checkpoint.error.empty()
                  ? holdListAgainstLog(config.logCheckpointPath, checkpoint.text, key.key,
                                       identifier, list.reports)
                  : LogVerdict{checkpoint.error, {}, {}};
        if (!log.unreadable.empty()) {
            writeLogLine(log.unreadable);
            return 2;
        }
        differs = log.differs;
    }
    return reportAudit(config, key.key, differs, counts, recomputed, log.held);
}

int runAudit(std::span<const std::string> args)
{
    // An empty list path means the database was given, as parseAuditConfig lets just one of them
    // through; runParsed gets here only without --help or a usage error.
    return runParsed(parseAuditConfig(args), usageText, [](const AuditConfig &config) {
        return config.listPath.empty() ? auditDatabase(config) : auditList(config);
    });
}

} // namespace server
