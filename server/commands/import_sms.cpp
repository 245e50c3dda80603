/*
 * Stores SMS messages from an inbox folder or a file in the database and prints what became of
 * them. importSms picks the path: importInbox reads the folder whole, sets aside files already
 * stored with another time and stores the rest in one batch; importFile reads its file twice,
 * first to check and count, then to store in batches. Both go through storeBatch, which
 * classifies, stores and lists the messages and adds to the ImportCounts that the closing summary
 * prints. Parts of a source that had to be skipped don't stop the import but make its status 1.
 */
#include "server/commands/import_sms.hpp"

#include "server/base/clock.hpp"
#include "server/base/options.hpp"
#include "server/base/text.hpp"
#include "server/sms/sources.hpp"
#include "server/sms/zone.hpp"
#include "server/store/storage.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace server
{

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer import-sms --db PLIK\n"
    "         (--gammu-inbox KATALOG [--zone STREFA] | --csv PLIK | --android-backup PLIK)\n"
    "\n"
    "Wczytuje do bazy wiadomości SMS, które przyszły na numer zgłoszeń. Każda wiadomość\n"
    "jest zachowana i wypisana; te, które są zgłoszeniami, stają się zgłoszeniami kanału\n"
    "sms. Ponowne wczytanie tego samego źródła nie dodaje niczego nowego.\n"
    "\n"
    "  --db PLIK             baza zgłoszeń (założona przez zglos-serwer serve)\n"
    "  --gammu-inbox KATALOG katalog odebranych wiadomości gammu-smsd (InboxPath)\n"
    "  --csv PLIK            plik CSV z kolumnami received_at, sender, text\n"
    "  --android-backup PLIK kopia XML aplikacji SMS Backup & Restore z telefonu\n"
    "                        (wczytywane są odebrane SMS)\n"
    "  --zone STREFA         strefa czasu nazw plików gammu-smsd, np. Europe/Warsaw\n"
    "                        (domyślnie strefa tego komputera)\n"
    "  --help                wypisuje ten opis\n";

constexpr OptionSpec optionSpecs[] = {
    {"db"}, {"gammu-inbox"}, {"csv"}, {"android-backup"}, {"zone"},
};

// The text on one line, as it may be shown on a terminal: line breaks and
// tabs as \n, \r and \t, any other control as U+FFFD.
std::string oneLine(std::string_view text)
{
    std::string line;
    for (char c : text) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else if (c == '\t')
            line += "\\t";
        else
            line.push_back(c);
    }
    // Comes after the loop, since terminalSafe replaces controls and a line break could then no
    // longer be told from a tab.
    return terminalSafe(line);
}

// Messages stored in one go: enough that a transaction's cost is spread,
// few enough that memory stays flat whatever the source's size.
constexpr std::size_t batchSize = 1000;

// The counts overlap: a message stored earlier that is no report adds to both `known` and
// `notReports`. With one new report and one such message, `messages` is 2 and each of the other
// three is 1, so they need not add up.
struct ImportCounts {
    std::size_t messages = 0, newReports = 0, known = 0, notReports = 0;
};

// Lists what the import did with each message of a batch.
void printMessages(const std::vector<SourceMessage> &messages, const SmsStoreResult &stored,
                   ImportCounts &counts)
{
    // `added` and `reportNumbers` run parallel to the batch: index i means the same message in all
    // three.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const SmsMessage &message = messages[i].message;
        std::string when = formatIsoInOffset(message.received, messages[i].shownOffsetSeconds);
        std::string note =
            messages[i].note.empty() ? "" : " (" + terminalSafe(messages[i].note) + ")";
        std::string source = terminalSafe(message.source), sender = terminalSafe(message.sender);
        ++counts.messages;
        if (!stored.added[i]) {
            ++counts.known;
            std::printf("Wczytana już wcześniej: %s, %s, %s%s\n", source.c_str(), sender.c_str(),
                        when.c_str(), note.c_str());
        } else if (message.reading == SmsReading::report) {
            ++counts.newReports;
            std::printf("Zgłoszenie nr %lld: %s, %s, %s, suma %s%s\n",
                        static_cast<long long>(stored.reportNumbers[i]), source.c_str(),
                        sender.c_str(), when.c_str(), message.sha256.c_str(), note.c_str());
        }
        // A test of its own, not an else: a message that was known already and is no report gets
        // both lines, so its text is listed again on each import.
        if (message.reading != SmsReading::report) {
            ++counts.notReports;
            std::string what = describeSmsMessage(message);
            std::printf("%s: %s, %s, %s: „%s”%s\n", what.c_str(), source.c_str(), sender.c_str(),
                        when.c_str(), oneLine(message.text).c_str(), note.c_str());
        }
    }
}

// After the messages: the parts of the source that could not be read,
// then the counts.
void printSummary(const std::vector<SourceProblem> &problems, const ImportCounts &counts)
{
    for (const SourceProblem &problem : problems)
        std::printf("Pominięto %s: %s\n", terminalSafe(problem.where).c_str(),
                    terminalSafe(problem.reason).c_str());
    std::printf("Wiadomości: %zu, nowe zgłoszenia: %zu, wczytane już wcześniej: %zu, "
                "niebędące zgłoszeniami: %zu, pominięte: %zu\n",
                counts.messages, counts.newReports, counts.known, counts.notReports,
                problems.size());
}

// Stores a batch of messages, classified here, and lists them; false, with
// the journal told what was and was not stored, when the database failed.
// `total` is how many messages the source has.
bool storeBatch(ReportStore &store, const std::string &db, std::vector<SourceMessage> &batch,
                std::size_t total, ImportCounts &counts)
{
    std::vector<SmsMessage> messages;
    messages.reserve(batch.size());
    for (SourceMessage &taken : batch) {
        // Classified in place, before the copy is made: the store gets the result, and
        // printMessages later finds it in the batch too.
        classifySmsMessage(taken.message);
        messages.push_back(taken.message);
    }
    SmsStoreResult stored = store.storeSmsMessages(messages);
    if (!stored.error.empty()) {
        writeLogLine("nie zapisano wiadomości w bazie " + db + ": " + stored.error);
        // `counts` covers the earlier batches only, as this one has not reached printMessages;
        // what it stored before failing is taken from `added`. With 2000 counted, 300 in `added`
        // and a source of 5000, the journal says 2300 of 5000.
        std::size_t before = counts.messages + stored.added.size();
        if (before > 0)
            writeLogLine("zapisano wcześniej " + std::to_string(before) + " z " +
                         std::to_string(total) + " wiadomości; ponowne wczytanie doda pozostałe");
        return false;
    }
    printMessages(batch, stored, counts);
    return true;
}

// Sets aside, as problems, inbox files imported before whose time now reads
// differently (another --zone): storing them again would make a second
// report at a wrong time. Gives the reason when the database can't be read.
std::string setAsideRetimedFiles(ReportStore &store, SourceRead &read)
{
    SmsReadResult stored = store.readSmsMessages();
    if (!stored.error.empty())
        return stored.error;
    // Points into `stored`, which lives to the end of the function. If several stored messages
    // have the same source, the last one read is the one compared.
    std::map<std::string, const SmsMessage *> storedBySource;
    for (const StoredSmsMessage &message : stored.messages)
        storedBySource[message.message.source] = &message.message;
    std::vector<SourceMessage> kept;
    for (SourceMessage &taken : read.messages) {
        auto found = storedBySource.find(taken.message.source);
        // Held back only when source, sender and text agree and the time does not. A file read as
        // 12:00 at +02:00 was stored as 10:00 UTC; imported again with the zone UTC it reads as
        // 12:00 UTC and becomes a problem. With the same time it stays in the list, and the store
        // tells whether it is new.
        if (found != storedBySource.end() && found->second->sender == taken.message.sender &&
            found->second->text == taken.message.text &&
            found->second->received != taken.message.received) {
            read.problems.push_back(
                {taken.message.source, "wczytany już wcześniej z czasem " +
                                           formatIsoUtc(found->second->received) +
                                           "; czy wtedy podano inną strefę (--zone)?"});
            continue;
        }
        kept.push_back(std::move(taken));
    }
    read.messages = std::move(kept);
    return {};
}

} // namespace

ParsedConfig<ImportSmsConfig> parseImportSmsConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    if (!options.error.empty())
        return usageError(options.error);
    ParsedConfig<ImportSmsConfig> parsed;
    parsed.help = options.help;
    // --help ends the parsing here, so it needs neither --db nor a source.
    if (options.help)
        return parsed;
    std::optional<std::string> db = optionValue(options, "db");
    std::optional<std::string> inbox = optionValue(options, "gammu-inbox");
    std::optional<std::string> csv = optionValue(options, "csv");
    std::optional<std::string> backup = optionValue(options, "android-backup");
    std::optional<std::string> zone = optionValue(options, "zone");
    if (!options.positionals.empty())
        return usageError("nieoczekiwany argument: " + options.positionals[0]);
    if (!db)
        return usageError("brak opcji --db");
    // No source gives 0 and two give 2, and both are refused. The choice of `source` and
    // `sourcePath` below relies on exactly one being set.
    if (int(inbox.has_value()) + int(csv.has_value()) + int(backup.has_value()) != 1)
        return usageError("podaj jedno źródło: --gammu-inbox, --csv albo --android-backup");
    if (zone && !inbox)
        return usageError("--zone dotyczy tylko --gammu-inbox (czasy w CSV i w kopii "
                          "z telefonu mają przesunięcie)");
    if (zone) {
        // Checked while parsing, so that a mistyped zone is a usage error, found before the source
        // or the database is touched.
        if (std::string error = checkZoneName(*zone); !error.empty())
            return usageError(error);
    }
    ImportSmsConfig &config = parsed.config;
    config.databasePath = *db;
    config.source = inbox ? SmsSource::gammuInbox : csv ? SmsSource::csv : SmsSource::androidBackup;
    // `*backup` is reached only when neither other source was given; the count above makes sure
    // that it then has a value.
    config.sourcePath = inbox ? *inbox : csv ? *csv : *backup;
    config.zone = zone;
    return parsed;
}

namespace
{

// The inbox, a folder of small files, read whole, then stored.
int importInbox(const ImportSmsConfig &config)
{
    // parseImportSmsConfig has checked only a zone given with --zone, so the machine's own still
    // has to pass the check here before any time is read with it.
    std::string zone = config.zone.value_or(machineZoneName());
    if (std::string error = checkZoneName(zone); !error.empty()) {
        writeLogLine("strefa czasu komputera: " + error + "; podaj --zone");
        return 1;
    }
    // The zone decides the times read from the file names, so it is shown ahead of the messages,
    // with a note when it was not chosen with --zone.
    std::printf("Czasy z nazw plików gammu-smsd w strefie %s%s\n", zone.c_str(),
                config.zone ? "" : " (strefa tego komputera)");
    SourceRead read = readInboxSource(config.sourcePath, zone);
    if (!read.error.empty()) {
        writeLogLine(terminalSafe(read.error));
        return 1;
    }
    const std::string &db = config.databasePath;
    // Opened only once the source has been read, so a wrong folder ends the import before the
    // database is involved.
    OpenedStore opened = ReportStore::open(db, OpenMode::readWriteExisting);
    if (!opened.store) {
        writeLogLine(opened.error);
        return 1;
    }
    // Must come before storeBatch: it takes messages out of `read.messages` and adds to
    // `read.problems`, and the total, the summary and the exit status all use what it leaves
    // there.
    if (std::string error = setAsideRetimedFiles(*opened.store, read); !error.empty()) {
        writeLogLine("nie można odczytać bazy " + db + ": " + error);
        return 1;
    }
    ImportCounts counts;
    if (!storeBatch(*opened.store, db, read.messages, read.messages.size(), counts))
        return 1;
    printSummary(read.problems, counts);
    // Gives 1 if anything was skipped, although the other messages are stored by now.
    return read.problems.empty() ? 0 : 1;
}

// A file, which may be large, read twice as it streams by: once to check
// all of it, so that a file that is no such source stores nothing, then to
// store its messages a batch at a time.
int importFile(const ImportSmsConfig &config)
{
    // Both passes use this one reader, so they go through the file in the same way and differ only
    // in what is done with a message.
    auto readSource = [&](const SourceMessageTaker &take) {
        return config.source == SmsSource::csv ? readCsvSource(config.sourcePath, take)
                                               : readAndroidBackupSource(config.sourcePath, take);
    };
    std::size_t total = 0;
    // The first pass drops each message after counting it. The total serves the journal line in
    // storeBatch and the comparison after the second pass.
    SourceRead checked = readSource([&total](SourceMessage &&) { ++total; });
    if (!checked.heading.empty())
        std::printf("%s\n", checked.heading.c_str());
    if (!checked.error.empty()) {
        writeLogLine(terminalSafe(checked.error));
        return 1;
    }
    const std::string &db = config.databasePath;
    OpenedStore opened = ReportStore::open(db, OpenMode::readWriteExisting);
    if (!opened.store) {
        writeLogLine(opened.error);
        return 1;
    }
    ImportCounts counts;
    std::vector<SourceMessage> batch;
    // Turns false at the first failed batch and stays so. The callback has no way to stop the
    // reader, so the messages still coming are ignored; otherwise later batches would be stored
    // past a gap.
    bool stored = true;
    SourceRead again = readSource([&](SourceMessage &&message) {
        if (!stored)
            return;
        batch.push_back(std::move(message));
        // Keeps at most a thousand messages in memory. A file of 2500 gives two full batches here,
        // and the remaining 500 are stored once the reader has returned.
        if (batch.size() == batchSize) {
            stored = storeBatch(*opened.store, db, batch, total, counts);
            batch.clear();
        }
    });
    if (stored && !batch.empty())
        stored = storeBatch(*opened.store, db, batch, total, counts);
    if (!stored)
        return 1;
    // The second pass must end without an error and bring as many messages as the first; otherwise
    // the file is not the one that was checked. Batches stored by then stay in the database.
    if (!again.error.empty() || counts.messages != total) {
        writeLogLine(config.sourcePath +
                     ": plik zmienił się w trakcie wczytywania; wczytaj go ponownie (doda tylko "
                     "to, czego brakuje)");
        return 1;
    }
    // Taken from the first pass alone: the second goes through the same file, and adding its
    // problems would list them twice.
    printSummary(checked.problems, counts);
    return checked.problems.empty() ? 0 : 1;
}

} // namespace

int importSms(const ImportSmsConfig &config)
{
    return config.source == SmsSource::gammuInbox ? importInbox(config) : importFile(config);
}

int runImportSms(std::span<const std::string> args)
{
    return runParsed(parseImportSmsConfig(args), usageText, importSms);
}

} // namespace server
