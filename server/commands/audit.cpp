#include "server/commands/audit.hpp"

#include "server/base/options.hpp"
#include "server/base/plural.hpp"
#include "server/base/text.hpp"
#include "server/evidence/receipt.hpp"

#include <cstdio>

namespace server
{

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer audit --db PLIK --public-key PLIK\n"
    "\n"
    "Sprawdza bazę zgłoszeń po etapie: przelicza łańcuch zgłoszeń od początku i porównuje\n"
    "z nim ogniwo zapisane przy każdym zgłoszeniu, sprawdza podpis każdego potwierdzenia\n"
    "i to, że żadnego numeru nie brakuje. Zgłoszenie dopisane, usunięte, zmienione albo\n"
    "przestawione poza serwerem zmienia łańcuch: audit wskazuje pierwsze takie zgłoszenie.\n"
    "\n"
    "  --db PLIK          baza zgłoszeń\n"
    "  --public-key PLIK  klucz publiczny etapu (PEM z ogłoszenia, public-key)\n"
    "  --help            wypisuje ten opis\n"
    "\n"
    "Kod wyjścia: 0, gdy łańcuch się zgadza; 1, gdy któreś zgłoszenie się różni (albo baza\n"
    "nie ma łańcucha tego klucza); 2 przy błędnym wywołaniu lub gdy czegoś nie da się\n"
    "odczytać.\n";

constexpr OptionSpec optionSpecs[] = {
    {"db"},
    {"public-key"},
};

ParsedAuditConfig usageError(std::string line)
{
    ParsedAuditConfig parsed;
    parsed.error = std::move(line);
    return parsed;
}

// "zgłoszenia nr 4, choć baza nadała ten numer", or "zgłoszeń nr 4–6, choć
// baza nadała te numery".
std::string missingNumbers(std::int64_t first, std::int64_t last)
{
    if (first == last)
        return "zgłoszenia nr " + std::to_string(first) + ", choć baza nadała ten numer";
    return "zgłoszeń nr " + std::to_string(first) + "–" + std::to_string(last) +
           ", choć baza nadała te numery";
}

// Why the report `row` (with its facts) parts from the chain: every
// reason, joined; empty when it agrees. `expected` is its recomputed link,
// `previousNumber` the number of the row before it (0 for none).
std::string rowProblems(const KeyHandle &key, const ChainRow &row, const std::string &expected,
                        std::int64_t previousNumber)
{
    std::vector<std::string> problems;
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
    return "nr " + std::to_string(row.number) + " (" + formatIsoUtc(row.facts->received) + ", " +
           terminalSafe(row.facts->channel) + ", suma " + terminalSafe(row.facts->sha256) + ")";
}

} // namespace

ChainAudit auditChain(const KeyHandle &key, std::span<const ChainRow> rows,
                      std::int64_t lastNumberGiven)
{
    ChainAudit audit;
    std::string identifier = keyIdentifier(key);
    std::string previous = firstLink(identifier);
    std::int64_t previousNumber = 0;
    for (const ChainRow &row : rows) {
        std::string problems;
        if (!row.facts) {
            problems = "nie ma go w bazie, choć zostało jego ogniwo: usunięto je poza serwerem";
        } else {
            ++audit.reports;
            ++(row.signature ? audit.signedReports : audit.unsignedReports);
            std::string expected = nextLink(identifier, previous, *row.facts);
            problems = rowProblems(key, row, expected, previousNumber);
            audit.recomputed.push_back({*row.facts, expected});
            previous = std::move(expected);
        }
        if (!problems.empty() && !audit.differs) {
            audit.differs = row.number;
            audit.reason = "zgłoszenie " + describeRow(row) + ": " + problems;
        }
        previousNumber = row.number;
    }
    if (lastNumberGiven > previousNumber && !audit.differs) {
        audit.differs = previousNumber + 1;
        audit.reason = "po zgłoszeniu nr " + std::to_string(previousNumber) + " nie ma " +
                       missingNumbers(previousNumber + 1, lastNumberGiven) +
                       ": usunięto je poza serwerem";
    }
    return audit;
}

ParsedAuditConfig parseAuditConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    if (!options.error.empty())
        return usageError(options.error);
    ParsedAuditConfig parsed;
    parsed.help = options.help;
    if (options.help)
        return parsed;
    if (!options.positionals.empty())
        return usageError("nieoczekiwany argument: " + options.positionals[0]);
    std::optional<std::string> db = optionValue(options, "db");
    if (!db || db->empty())
        return usageError("brak opcji --db PLIK");
    std::optional<std::string> key = optionValue(options, "public-key");
    if (!key || key->empty())
        return usageError("brak opcji --public-key PLIK");
    parsed.config = {*db, *key};
    return parsed;
}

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
    ChainRead chain = opened.store->readChain();
    if (!chain.error.empty()) {
        writeLogLine("nie można odczytać bazy " + config.databasePath + ": " + chain.error);
        return 2;
    }
    std::string identifier = keyIdentifier(key.key);
    std::string fingerprint = keyFingerprint(identifier);
    if (chain.keyIdentifier.empty()) {
        std::printf("Baza %s nie ma łańcucha zgłoszeń: zglos-serwer serve nigdy nie otworzył "
                    "jej z --receipt-key.\n",
                    terminalSafe(config.databasePath).c_str());
        return 1;
    }
    if (chain.keyIdentifier != identifier) {
        std::printf("Baza ma łańcuch zgłoszeń klucza %s (odcisk %s), a podany klucz publiczny "
                    "to %s (odcisk %s).\n",
                    terminalSafe(chain.keyIdentifier).c_str(),
                    terminalSafe(keyFingerprint(chain.keyIdentifier)).c_str(), identifier.c_str(),
                    fingerprint.c_str());
        return 1;
    }
    ChainAudit audit = auditChain(key.key, chain.rows, chain.lastNumberGiven);
    std::string counts =
        counted(audit.reports, CountForms{"zgłoszenie", "zgłoszenia", "zgłoszeń"}) +
        ", podpisanych " + std::to_string(audit.signedReports) + ", bez podpisu " +
        std::to_string(audit.unsignedReports);
    if (audit.differs)
        std::printf("NIE ZGADZA SIĘ: %s.\nSprawdzono łańcuch klucza %s: %s.\n",
                    audit.reason.c_str(), fingerprint.c_str(), counts.c_str());
    else
        std::printf("Łańcuch zgłoszeń się zgadza (klucz %s): %s.\n", fingerprint.c_str(),
                    counts.c_str());
    if (std::fflush(stdout) != 0) {
        writeLogLine("nie udało się wypisać wyniku");
        return 2;
    }
    return audit.differs ? 1 : 0;
}

int runAudit(std::span<const std::string> args)
{
    return runParsed(parseAuditConfig(args), usageText, auditDatabase);
}

} // namespace server
