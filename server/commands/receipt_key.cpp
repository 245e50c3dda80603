#include "server/commands/receipt_key.hpp"

#include "server/base/options.hpp"
#include "server/evidence/keys.hpp"

#include <cstdio>

namespace server
{

namespace
{

constexpr char keygenUsage[] =
    "Użycie: zglos-serwer keygen --receipt-key PLIK\n"
    "\n"
    "Tworzy nowy klucz Ed25519, którym serve podpisuje potwierdzenia zgłoszeń i punkt\n"
    "kontrolny w terminie. Klucz prywatny zapisuje w PLIKU (PEM, prawa 0600; istniejącego\n"
    "pliku nie nadpisuje), a klucz publiczny wypisuje z odciskiem do ogłoszenia etapu.\n"
    "\n"
    "  --receipt-key PLIK  plik klucza prywatnego do utworzenia\n"
    "  --help              wypisuje ten opis\n";

constexpr char publicKeyUsage[] =
    "Użycie: zglos-serwer public-key --receipt-key PLIK\n"
    "\n"
    "Wypisuje klucz publiczny klucza potwierdzeń (PEM), jego odcisk do odczytania na głos\n"
    "i jego identyfikator: to, co organizatorzy publikują w ogłoszeniu etapu, by każdy\n"
    "mógł sprawdzić potwierdzenia i punkt kontrolny.\n"
    "\n"
    "  --receipt-key PLIK  plik klucza prywatnego (PEM, Ed25519)\n"
    "  --help              wypisuje ten opis\n";

constexpr OptionSpec optionSpecs[] = {
    {"receipt-key"},
};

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

int printAnnouncement(const KeyHandle &key)
{
    std::string pem = publicKeyPem(key);
    std::string identifier = keyIdentifier(key);
    if (pem.empty() || identifier.empty())
        return failWith("OpenSSL nie podał klucza publicznego");
    if (!writeOut(formatKeyAnnouncement(pem, identifier)))
        return failWith("nie udało się wypisać klucza publicznego");
    return 0;
}

} // namespace

ParsedConfig<ReceiptKeyConfig> parseReceiptKeyConfig(std::span<const std::string> args)
{
    ParsedConfig<ReceiptKeyConfig> parsed;
    ParsedOptions options = parseOptions(args, optionSpecs);
    parsed.help = options.help;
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
    return parsed;
}

std::string formatKeyAnnouncement(const std::string &publicPem, const std::string &identifier)
{
    return publicPem + "Odcisk klucza: " + keyFingerprint(identifier) +
           "\nIdentyfikator klucza: " + identifier + "\n";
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
    if (std::string error = writePrivateKey(made.key, parsed.config.keyPath); !error.empty())
        return failWith(error);
    std::fprintf(stderr, "zglos-serwer: zapisano nowy klucz prywatny w %s\n",
                 parsed.config.keyPath.c_str());
    return printAnnouncement(made.key);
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
    return printAnnouncement(loaded.key);
}

} // namespace server
