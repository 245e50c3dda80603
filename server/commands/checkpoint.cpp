/*
 * Makes a signed checkpoint from a stored chain for a past moment and writes it to standard
 * output. The private key and the database are opened first, then the chain must belong to that
 * key and agree with its own recomputation; only then are the reports up to the moment selected
 * and signed. Each step relies on the checks before it, and the first failure ends the run with
 * status 1 and nothing signed.
 */
#include "server/commands/checkpoint.hpp"

#include "server/base/options.hpp"
#include "server/base/text.hpp"
#include "server/evidence/checkpoint.hpp"
#include "server/evidence/keys.hpp"
#include "server/store/chainview.hpp"
#include "server/store/storage.hpp"

#include <cstdio>

namespace server
{

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer checkpoint --db PLIK --at CZAS --receipt-key PLIK\n"
    "\n"
    "Podpisuje punkt kontrolny zrobiony później z bazy, dla chwili CZAS: numer\n"
    "i liczbę zgłoszeń przyjętych do tej chwili i ogniwo łańcucha przy ostatnim\n"
    "z nich. Punkt jest oznaczony jako zrobiony później („wykonano-pozniej: tak”)\n"
    "i ma czas wykonania: poświadcza bazę taką, jaka jest teraz. Zgłoszenia liczą\n"
    "się od pierwszego, dopóki każde przyjęto do tej chwili; SMS-y wczytane po\n"
    "etapie, zapisane po późniejszych zgłoszeniach, są już poza nim. Wypisuje go\n"
    "na standardowe wyjście. Baza jest tylko czytana.\n"
    "\n"
    "  --db PLIK           baza zgłoszeń z łańcuchem\n"
    "  --at CZAS           chwila, np. 2022-03-27T23:59:59+02:00 (termin etapu)\n"
    "  --receipt-key PLIK  klucz prywatny, pod którym jest łańcuch bazy\n"
    "  --help              wypisuje ten opis\n";

constexpr OptionSpec optionSpecs[] = {
    {"db"},
    {"at"},
    {"receipt-key"},
};

// The reason goes through writeLogLine, and failures of the work itself give 1.
int failWith(const std::string &reason)
{
    writeLogLine(reason);
    return 1;
}

} // namespace

ParsedConfig<CheckpointConfig> parseCheckpointConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    if (!options.error.empty())
        return usageError(options.error);
    ParsedConfig<CheckpointConfig> parsed;
    parsed.help = options.help;
    if (options.help)
        return parsed;
    if (!options.positionals.empty())
        return usageError("nieoczekiwany argument: " + options.positionals[0]);
    // Refuses a missing or empty value for each required option, which is what lets the lines
    // below dereference optionValue without testing it again.
    for (const char *name : {"db", "at", "receipt-key"}) {
        std::optional<std::string> value = optionValue(options, name);
        if (!value || value->empty())
            return usageError("brak opcji --" + std::string(name));
    }
    parsed.config.databasePath = *optionValue(options, "db");
    parsed.config.keyPath = *optionValue(options, "receipt-key");
    std::string at = *optionValue(options, "at");
    std::optional<ZonedTime> moment = parseZonedTime(at);
    if (!moment)
        return usageError("--at wymaga czasu ISO 8601 z przesunięciem, np. "
                          "2022-03-27T23:59:59+02:00: " +
                          at);
    parsed.config.at = *moment;
    return parsed;
}

int makeCheckpoint(const CheckpointConfig &config)
{
    LoadedKey key = loadPrivateKey(config.keyPath);
    if (!key.key)
        return failWith(key.error);
    // Read-only mode fits the task: the checkpoint is printed, never stored in the database.
    OpenedStore opened = ReportStore::open(config.databasePath, OpenMode::readOnly);
    if (!opened.store)
        return failWith(opened.error);
    ChainRead read = opened.store->readChain();
    if (!read.error.empty())
        return failWith("nie można odczytać bazy " + config.databasePath + ": " + read.error);
    std::string identifier = keyIdentifier(key.key);
    // A chain without a key identifier gets its own message; otherwise the comparison below would
    // report it as a chain of some other key.
    if (read.keyIdentifier.empty())
        return failWith("baza " + config.databasePath +
                        " nie ma łańcucha zgłoszeń: zglos-serwer serve nigdy nie otworzył jej "
                        "z --receipt-key");
    if (read.keyIdentifier != identifier)
        return failWith("łańcuch bazy " + config.databasePath + " jest pod kluczem " +
                        keyFingerprint(read.keyIdentifier) + ", a " + config.keyPath +
                        " to klucz " + keyFingerprint(identifier));
    // The links are computed afresh from the reports, and the checkpoint is built from these, not
    // from the stored links.
    RecomputedChain chain = recomputeChain(read);
    // Signing a chain that was changed would vouch for the change.
    if (chain.differs)
        return failWith("łańcuch w bazie " + config.databasePath + " się nie zgadza (" +
                        chain.reason +
                        "; zglos-serwer audit powie więcej): punktu kontrolnego "
                        "nie podpisuję");
    std::span<const LinkedReport> reports = chain.reports;
    // Takes a prefix of the chain, not every report early enough. With a moment of 21:59:59 and
    // reports received at 21:50, 22:05 and 21:55 in number order, it covers the first alone, since
    // the second ends the run. The last argument marks the checkpoint as made afterwards, and the
    // current time goes in beside the moment.
    Checkpoint checkpoint =
        checkpointOf(identifier, reports.first(coveredAfterwards(reports, config.at.unixSeconds)),
                     config.at, currentUnixMicros(), true);
    std::string block = signCheckpoint(key.key, checkpoint);
    // An empty block means signing failed, and is caught before anything is written.
    if (block.empty())
        return failWith("OpenSSL nie podpisał punktu kontrolnego");
    // A short write or a failed flush is an error, since a cut-off block redirected to a file
    // could otherwise pass for a finished checkpoint.
    if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size() ||
        std::fflush(stdout) != 0)
        return failWith("nie udało się wypisać punktu kontrolnego");
    return 0;
}

int runCheckpoint(std::span<const std::string> args)
{
    return runParsed(parseCheckpointConfig(args), usageText, makeCheckpoint);
}

} // namespace server
