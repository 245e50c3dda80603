/*
 * Builds the offline proof for one report and prints it to standard output. The arguments become a
 * ProofConfig; writeProof then opens the database read-only, picks a checkpoint note, parses the
 * tree head in it and asks the store for the report's path in a tree of exactly that size. The
 * proof is formatted only when the root computed from the database equals the checkpoint's root,
 * so nothing reaches standard output before that comparison has passed.
 */
#include "server/commands/proof.hpp"

#include "server/base/file.hpp"
#include "server/base/plural.hpp"
#include "server/base/text.hpp"
#include "server/store/storage.hpp"
#include "server/tlog/note.hpp"
#include "server/tlog/treehead.hpp"

#include <fcntl.h>

#include <cstdio>

namespace server
{

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer proof --db PLIK --number N [--checkpoint PLIK]\n"
    "\n"
    "Wypisuje dowód włączenia zgłoszenia nr N do dziennika (c2sp.org/tlog-proof@v1):\n"
    "podpisany tekst zgłoszenia (pole extra), indeks liścia (N - 1), ścieżkę skrótów\n"
    "i punkt kontrolny dziennika z kontrasygnatami świadków. Sprawdza go bez serwera\n"
    "doc/zglos-sprawdz.py dowod. Baza jest tylko czytana.\n"
    "\n"
    "  --db PLIK          baza zgłoszeń z dziennikiem (serve z --receipt-key)\n"
    "  --number N         numer zgłoszenia\n"
    "  --checkpoint PLIK  punkt kontrolny dziennika z tego pliku (np. opublikowany\n"
    "                     w terminie) zamiast najnowszego zapisanego w bazie\n"
    "  --help             wypisuje ten opis\n";

constexpr OptionSpec optionSpecs[] = {
    {"db"},
    {"number"},
    {"checkpoint"},
};

// Gives the status along with the log line, so that a caller can leave with `return
// failWith(...)`.
int failWith(const std::string &reason)
{
    writeLogLine(reason);
    return 1;
}

// Callers tell success from failure by `error` alone, so a failed choice has to put a non-empty
// text there; `note` counts only when `error` is empty.
struct ChosenCheckpoint {
    std::string note;
    std::string error;
};

// The checkpoint note the proof carries: the given file's, or the newest
// the server stored with its witnesses' lines.
ChosenCheckpoint chooseCheckpoint(ReportStore &store, const std::string &path)
{
    if (!path.empty()) {
        // A relative path is resolved against the current directory (AT_FDCWD). The size limit is
        // passed again to describeReadFailure below, so the two must stay the same for the message
        // to be right.
        WholeFile file = readWholeFile(AT_FDCWD, path, maxNoteBytes, true);
        if (file.failure != ReadFailure::none)
            return {{},
                    "nie można odczytać punktu kontrolnego " + path + ": " +
                        describeReadFailure(file, maxNoteBytes)};
        return {std::move(file.bytes), {}};
    }
    CheckpointRead read = store.readCheckpoint();
    if (!read.error.empty())
        return {{}, "nie można odczytać punktu kontrolnego z bazy: " + read.error};
    // The read itself succeeded here, but the log has no checkpoint yet, so this gets its own
    // message rather than a read error.
    if (!read.checkpoint)
        return {{},
                "baza nie ma jeszcze punktu kontrolnego dziennika: serve podpisuje go z "
                "--receipt-key, gdy przybywa zgłoszeń"};
    // Nothing is put between the note and the cosignatures, so each stored line has to bring its
    // own line end.
    std::string note = read.checkpoint->note;
    for (const std::string &line : read.checkpoint->cosignatures)
        note += line;
    return {std::move(note), {}};
}

} // namespace

ParsedConfig<ProofConfig> parseProofConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    // A parse error is tested before --help, and --help before the required options, so --help
    // works without --db and --number.
    if (!options.error.empty())
        return usageError(options.error);
    ParsedConfig<ProofConfig> parsed;
    parsed.help = options.help;
    if (options.help)
        return parsed;
    if (!options.positionals.empty())
        return usageError("nieoczekiwany argument: " + options.positionals[0]);
    // An option given with an empty value counts as missing. After this loop both values are known
    // to exist, which is what allows the plain dereferences below.
    for (const char *name : {"db", "number"}) {
        std::optional<std::string> value = optionValue(options, name);
        if (!value || value->empty())
            return usageError("brak opcji --" + std::string(name));
    }
    parsed.config.databasePath = *optionValue(options, "db");
    std::string number = *optionValue(options, "number");
    std::optional<std::uint64_t> parsedNumber = parseCanonicalNumber(number);
    // Reports are numbered from 1, and report N is leaf N - 1, so 0 has no leaf and is refused.
    if (!parsedNumber || *parsedNumber == 0)
        return usageError("--number wymaga numeru zgłoszenia (liczby od 1): " + number);
    parsed.config.number = std::int64_t(*parsedNumber);
    if (std::optional<std::string> checkpoint = optionValue(options, "checkpoint")) {
        // An empty checkpointPath means the newest stored checkpoint, so an empty value is refused
        // here; otherwise a failed shell substitution would quietly select a different checkpoint.
        if (checkpoint->empty())
            return usageError("--checkpoint wymaga pliku z punktem kontrolnym dziennika");
        parsed.config.checkpointPath = *checkpoint;
    }
    return parsed;
}

int writeProof(const ProofConfig &config)
{
    OpenedStore opened = ReportStore::open(config.databasePath, OpenMode::readOnly);
    if (!opened.store)
        return failWith(opened.error);
    ChosenCheckpoint checkpoint = chooseCheckpoint(*opened.store, config.checkpointPath);
    if (!checkpoint.error.empty())
        return failWith(checkpoint.error);
    ParsedNote note = parseNote(checkpoint.note);
    // The text is parsed only when the note itself was. Otherwise the default ParsedTreeHead has
    // no head, so the one test below covers both failures and the message takes the error of the
    // step that failed.
    ParsedTreeHead head = note.error.empty() ? parseTreeHeadText(note.text) : ParsedTreeHead{};
    if (!head.head)
        return failWith("punkt kontrolny dziennika nie ma właściwej postaci: " +
                        (note.error.empty() ? head.error : note.error));
    // The size comes from the checkpoint, not from the database's present length: with a
    // checkpoint of 100 leaves and 150 reports stored, the path must lead to the root as it was at
    // 100, and report 120 has no place in it.
    InclusionRead inclusion = opened.store->readInclusion(config.number, head.head->size);
    if (!inclusion.error.empty())
        return failWith(inclusion.error);
    // A checkpoint of another log, or of another history of this one, would
    // make a proof that fails wherever it is checked.
    if (inclusion.root != head.head->root)
        return failWith("punkt kontrolny nie jest punktem drzewa tej bazy: korzeń drzewa o " +
                        counted(std::int64_t(head.head->size), leavesAfterOForms) +
                        " w bazie jest inny niż w punkcie");
    // The whole note goes in, signature lines included, and not just the text that was parsed for
    // the tree head.
    std::string proof =
        formatProofText({inclusion.leaf, inclusion.index, inclusion.path, checkpoint.note});
    // Output is buffered, so a full disk or a closed pipe may show only at the flush; without it
    // the command could return 0 for a truncated proof.
    if (std::fwrite(proof.data(), 1, proof.size(), stdout) != proof.size() ||
        std::fflush(stdout) != 0)
        return failWith("nie udało się wypisać dowodu");
    return 0;
}

int runProof(std::span<const std::string> args)
{
    return runParsed(parseProofConfig(args), usageText, writeProof);
}

} // namespace server
