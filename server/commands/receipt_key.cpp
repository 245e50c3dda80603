/*
 * Runs two commands that share an argument parser and a printing step: one generates a key and
 * saves it to a file, the other loads a key from a file, and both then pass it to
 * printAnnouncement. The public text goes to standard output and error messages and progress to
 * standard error, so the output can be redirected to a file as it is. The announcement is
 * assembled in full before any of it is written.
 */
#include "server/commands/receipt_key.hpp"

#include "server/base/options.hpp"
#include "server/evidence/keys.hpp"
#include "server/tlog/note.hpp"

#include <cstdio>

namespace server
{

namespace
{

constexpr char keygenUsage[] =
    "Użycie: zglos-serwer keygen --receipt-key PLIK [--name NAZWA]\n"
    "\n"
    "Tworzy nowy klucz Ed25519, którym serve podpisuje potwierdzenia zgłoszeń i punkt\n"
    "kontrolny w terminie (albo świadek swoje kontrasygnaty). Klucz prywatny zapisuje\n"
    "w PLIKU (PEM, prawa 0600; istniejącego pliku nie nadpisuje), a klucz publiczny\n"
    "wypisuje z odciskiem do ogłoszenia etapu, z --name także z kluczami weryfikatora.\n"
    "\n"
    "  --receipt-key PLIK  plik klucza prywatnego do utworzenia\n"
    "  --name NAZWA        nazwa klucza w podpisanych notkach (jak w public-key)\n"
    "  --help              wypisuje ten opis\n";

constexpr char publicKeyUsage[] =
    "Użycie: zglos-serwer public-key --receipt-key PLIK [--name NAZWA]\n"
    "\n"
    "Wypisuje klucz publiczny klucza potwierdzeń (PEM), jego odcisk do odczytania na głos\n"
    "i jego identyfikator: to, co organizatorzy publikują w ogłoszeniu etapu, by każdy\n"
    "mógł sprawdzić potwierdzenia i punkt kontrolny. Z --name także klucze weryfikatora\n"
    "podpisanych notek dla tej nazwy: dziennika (punkty kontrolne podpisane tym kluczem)\n"
    "i świadka (jego kontrasygnaty), każdy w osobnym wierszu.\n"
    "\n"
    "  --receipt-key PLIK  plik klucza prywatnego (PEM, Ed25519)\n"
    "  --name NAZWA        nazwa klucza w podpisanych notkach, np. swiadek.example.edu/w1\n"
    "  --help              wypisuje ten opis\n";

constexpr OptionSpec optionSpecs[] = {
    {"receipt-key"},
    {"name"},
};

// False on a short write or a failed flush. The flush makes a buffered write error show here,
// while the exit status can still report it.
bool writeOut(const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

int failWith(const std::string &reason)
{
    std::fprintf(stderr, "zglos-serwer: %s\n", reason.c_str());
    return 1;
}

int printAnnouncement(const KeyHandle &key, const std::string &name)
{
    std::string pem = publicKeyPem(key);
    std::string identifier = keyIdentifier(key);
    std::string verifierLines = name.empty() ? std::string() : formatVerifierKeyLines(key, name);
    // An empty string is how a failure in the key functions shows. Empty verifierLines are normal
    // when no name was given, so they count as a failure only with a name.
    if (pem.empty() || identifier.empty() || (!name.empty() && verifierLines.empty()))
        return failWith("OpenSSL nie podał klucza publicznego");
    if (!writeOut(formatKeyAnnouncement(pem, identifier) + verifierLines))
        return failWith("nie udało się wypisać klucza publicznego");
    return 0;
}

} // namespace

ParsedConfig<ReceiptKeyConfig> parseReceiptKeyConfig(std::span<const std::string> args)
{
    ParsedConfig<ReceiptKeyConfig> parsed;
    ParsedOptions options = parseOptions(args, optionSpecs);
    parsed.help = options.help;
    // Both outcomes skip the checks below, so --help needs no --receipt-key. The callers look at
    // `help` before `error`, so help wins if both are set.
    if (!options.error.empty() || options.help) {
        parsed.error = options.error;
        return parsed;
    }
    if (!options.positionals.empty()) {
        parsed.error = "nieoczekiwany argument: " + options.positionals.front();
        return parsed;
    }
    std::optional<std::string> key = optionValue(options, "receipt-key");
    if (!key || key->empty()) {
        parsed.error = "brak opcji --receipt-key PLIK";
        return parsed;
    }
    parsed.config.keyPath = *key;
    // Without --name, config.name stays empty, which printAnnouncement takes to mean that no
    // verifier keys are wanted.
    if (std::optional<std::string> name = optionValue(options, "name")) {
        if (!isValidKeyName(*name)) {
            parsed.error = "--name wymaga niepustej nazwy bez spacji i bez „+”, np. "
                           "swiadek.example.edu/w1: " +
                           *name;
            return parsed;
        }
        parsed.config.name = *name;
    }
    return parsed;
}

// The label follows publicPem directly, so the PEM text has to end with a newline. The fingerprint
// is computed from the identifier, so the two printed lines always describe the same key.
std::string formatKeyAnnouncement(const std::string &publicPem, const std::string &identifier)
{
    return publicPem + "Odcisk klucza: " + keyFingerprint(identifier) +
           "\nIdentyfikator klucza: " + identifier + "\n";
}

// The same key and name give two different verifier keys because the note type differs. If either
// can't be made, the result is empty rather than one half, and printAnnouncement reports it as a
// failure.
std::string formatVerifierKeyLines(const KeyHandle &key, const std::string &name)
{
    std::optional<NoteVerifier> log = noteVerifierOf(key, name, ed25519NoteType);
    std::optional<NoteVerifier> witness = noteVerifierOf(key, name, cosignatureNoteType);
    if (!log || !witness)
        return {};
    return "Klucz weryfikatora punktów kontrolnych (dziennik " + name + "):\n" +
           formatVerifierKey(*log) + "\nKlucz weryfikatora kontrasygnat (świadek " + name + "):\n" +
           formatVerifierKey(*witness) + "\n";
}

int runKeygen(std::span<const std::string> args)
{
    ParsedConfig<ReceiptKeyConfig> parsed = parseReceiptKeyConfig(args);
    if (parsed.help) {
        std::fputs(keygenUsage, stdout);
        return 0;
    }
    if (!parsed.error.empty())
        return reportUsageError(parsed.error, keygenUsage);
    LoadedKey made = generateKey();
    if (!made.key)
        return failWith(made.error);
    // The private key is saved before its public half is printed, so nobody can publish a key
    // whose private part was never stored. If the printing then fails, the status is 1 but the
    // file exists: public-key can print the announcement again, while keygen with the same path
    // would refuse.
    if (std::string error = writePrivateKey(made.key, parsed.config.keyPath); !error.empty())
        return failWith(error);
    // Goes to standard error to keep standard output to the announcement alone.
    std::fprintf(stderr, "zglos-serwer: zapisano nowy klucz prywatny w %s\n",
                 parsed.config.keyPath.c_str());
    return printAnnouncement(made.key, parsed.config.name);
}

int runPublicKey(std::span<const std::string> args)
{
    ParsedConfig<ReceiptKeyConfig> parsed = parseReceiptKeyConfig(args);
    if (parsed.help) {
        std::fputs(publicKeyUsage, stdout);
        return 0;
    }
    if (!parsed.error.empty())
        return reportUsageError(parsed.error, publicKeyUsage);
    LoadedKey loaded = loadPrivateKey(parsed.config.keyPath);
    if (!loaded.key)
        return failWith(loaded.error);
    // The same step as in keygen, so a key and name give the same text from either command.
    return printAnnouncement(loaded.key, parsed.config.name);
}

} // namespace server
