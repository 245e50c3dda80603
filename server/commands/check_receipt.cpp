/*
 * Checks a pasted receipt against the stage's public key and, when a deadline is known, tells
 * whether the report came by it. Arguments become a config; the key and any checkpoint are loaded
 * from it before the answer is read. The pasted text gives the facts and the signature, a checksum
 * completes the facts, and the text rebuilt from them is what the signature is verified against.
 * Helpers pass failures back as strings, empty meaning success, and runCheckReceipt turns them
 * into exit statuses. The deadline adds one line to the verdict and leaves the status alone.
 */
#include "server/commands/check_receipt.hpp"

#include "server/base/file.hpp"
#include "server/base/options.hpp"
#include "server/base/text.hpp"
#include "server/evidence/checkpoint.hpp"
#include "server/evidence/keys.hpp"
#include "server/evidence/receipt.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace server
{

namespace
{

constexpr char usageText[] =
    "Użycie: zglos-serwer check-receipt --public-key PLIK [--checksum SUMA]\n"
    "                                  [--deadline CZAS | --checkpoint PLIK] [ODPOWIEDŹ]\n"
    "\n"
    "Sprawdza potwierdzenie zgłoszenia: dwa wiersze odpowiedzi serwera, które uczestnik\n"
    "widział po wysłaniu sumy („Przyjęto …, zgłoszenie nr …” i „Potwierdzenie: …”),\n"
    "z pliku ODPOWIEDŹ albo ze standardowego wejścia (wklej i naciśnij Ctrl+D). Mówi,\n"
    "czy podpisał je klucz etapu dla tej sumy SHA-256, numeru i czasu, a z terminem,\n"
    "czy zgłoszenie przyszło w terminie (co do sekundy, jak liczy serve).\n"
    "\n"
    "  --public-key PLIK  klucz publiczny etapu (PEM z ogłoszenia, public-key)\n"
    "  --checksum SUMA    suma SHA-256 zgłoszonego pliku (64 cyfry szesnastkowe); bez\n"
    "                     niej ta jedna suma, którą zawiera wklejony tekst (wiersz\n"
    "                     zglos z nazwą pliku): porównaj ją z sumą oddanego pliku\n"
    "  --deadline CZAS    termin etapu, np. 2022-03-27T23:59:59+02:00\n"
    "  --checkpoint PLIK  opublikowany punkt kontrolny: termin z niego\n"
    "  --help             wypisuje ten opis\n"
    "\n"
    "Kod wyjścia: 0, gdy potwierdzenie jest prawdziwe (także po terminie); 1, gdy nie\n"
    "jest (albo jego kod jest uszkodzony); 2 przy błędnym wywołaniu lub gdy czegoś nie\n"
    "da się odczytać.\n";

// Names are written without dashes and must match the strings given to optionValue in
// parseCheckReceiptConfig. Help is not listed, as it arrives in options.help.
constexpr OptionSpec optionSpecs[] = {
    {"public-key"},
    {"checksum"},
    {"deadline"},
    {"checkpoint"},
};

// A pasted answer is two lines; a whole run of zglos with its QR code a few
// kilobytes.
constexpr std::size_t maxAnswerBytes = 1 << 20;

// Gives the checksum in lower case, or none unless it is exactly 64 hexadecimal digits. The case
// matters: the checksum becomes part of the text whose signature is verified, and a signature
// covers exact bytes.
std::optional<std::string> normalizedChecksum(std::string_view text)
{
    if (text.size() != 64 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return hexDigitValue(c) >= 0; }))
        return std::nullopt;
    std::string checksum(text);
    // Shifts capital letters only, so 'C' (67) becomes 67 - 65 + 97 = 99, 'c', and digits stay as
    // they are.
    std::transform(checksum.begin(), checksum.end(), checksum.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
    return checksum;
}

// An empty `error` means the reading worked, even when `text` is empty too: input that ends at
// once is left for readPastedReceipt to judge.
struct AnswerText {
    std::string text;
    std::string error;
};

AnswerText readStandardInput()
{
    // The prompt appears only when someone is typing, and on standard error, so that redirected
    // output holds the verdict alone.
    if (isatty(STDIN_FILENO))
        std::fputs("Wklej odpowiedź serwera i naciśnij Ctrl+D:\n", stderr);
    AnswerText answer;
    char buffer[4096];
    // With exactly 1048576 bytes gathered the loop still reads once more, to tell input that ends
    // there from input that is too long. The text can outgrow the limit by at most one buffer,
    // 4096 bytes, before it is refused.
    while (answer.text.size() <= maxAnswerBytes) {
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; nothing was consumed, so the same read
        // is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {{}, "nie można czytać standardowego wejścia"};
        if (got == 0)
            return answer;
        answer.text.append(buffer, static_cast<std::size_t>(got));
    }
    return {{}, "na standardowym wejściu jest więcej niż 1 MiB; to nie jest odpowiedź serwera"};
}

AnswerText readAnswer(const std::string &path)
{
    // Both no argument and "-" mean standard input, so a file really named "-" has to be given as
    // "./-".
    if (path.empty() || path == "-")
        return readStandardInput();
    WholeFile file = readWholeFile(AT_FDCWD, path, maxAnswerBytes, true);
    if (file.failure != ReadFailure::none)
        return {{}, "nie można wczytać " + path + ": " + describeReadFailure(file, maxAnswerBytes)};
    return {std::move(file.bytes), {}};
}

// Serves for unreadable files and unusable answers as well as for wrong arguments: status 2 with
// the reason, but without the usage text that reportUsageError is given.
int usageFailure(const std::string &reason)
{
    std::fprintf(stderr, "zglos-serwer: %s\n", reason.c_str());
    return 2;
}

// The checksum the receipt is checked for: the one given, or the one the
// pasted text holds.
std::optional<std::string> chosenChecksum(const CheckReceiptConfig &config,
                                          const PastedReceipt &receipt, std::string &error)
{
    // The option wins even when the pasted text holds another checksum; a receipt for that other
    // one then fails verification.
    if (config.checksum)
        return config.checksum;
    // The text's checksum is taken only when there is no choice to make: with none or with two,
    // the user must name one, as guessing could give a false verdict on a genuine receipt.
    if (receipt.checksumsSeen.size() == 1)
        return receipt.checksumsSeen.front();
    error = receipt.checksumsSeen.empty()
                ? "wklejony tekst nie zawiera sumy SHA-256; podaj ją w --checksum"
                : "wklejony tekst zawiera kilka różnych sum SHA-256; podaj właściwą w --checksum";
    return std::nullopt;
}

// The deadline of the checkpoint at `path`, signed by `key`; none and
// `error` when it can't be read or is not the key's.
std::optional<ZonedTime> checkpointDeadline(const std::string &path, const KeyHandle &key,
                                            std::string &error)
{
    WholeFile file = readWholeFile(AT_FDCWD, path, maxAnswerBytes, true);
    if (file.failure != ReadFailure::none) {
        error = "nie można wczytać " + path + ": " + describeReadFailure(file, maxAnswerBytes);
        return std::nullopt;
    }
    ReadCheckpoint read = readSignedCheckpoint(file.bytes);
    // The signature is checked only for a checkpoint that was read without error, and its result
    // goes into the same field, so the one test below stops both kinds of failure before the
    // moment is used.
    if (read.error.empty())
        read.error = checkCheckpointSignature(key, read);
    if (!read.error.empty()) {
        error = path + ": " + read.error + "; terminu z niego nie biorę";
        return std::nullopt;
    }
    return read.checkpoint.moment;
}

// Whether the report of `received` came by `deadline`, to the whole second
// as serve decides, in UTC and in the deadline's own offset.
std::string deadlineVerdict(UnixMicros received, ZonedTime deadline)
{
    int offset = deadline.utcOffsetSeconds;
    std::string zone = zoneLabel(offset);
    // For the deadline 2022-03-27T23:59:59+02:00 the offset is 7200, so a report received at
    // 21:59:59 UTC is shown as 23:59:59 local time and is still in time. The deadline is kept in
    // seconds while the formatter takes microseconds, hence the multiplication.
    return std::string(isAtOrBefore(received, deadline.unixSeconds) ? "W TERMINIE"
                                                                    : "PO TERMINIE") +
           ": zgłoszenie przyjęto " + formatUtcSecond(received) + " UTC, czyli " +
           formatLocalSecond(received, offset) + " " + zone + ", a termin to " +
           formatLocalSecond(deadline.unixSeconds * 1'000'000, offset) + " " + zone +
           " (liczy się cała sekunda terminu).";
}

// Prints whether the receipt of `facts` is genuine, the text its signature
// was checked against, where its checksum came from (`checksumGiven`: the
// command line, not the pasted text) and, when genuine, how it stands
// against the deadline.
void printVerdict(bool genuine, const std::string &fingerprint, const ReceiptFacts &facts,
                  const std::string &text, bool checksumGiven,
                  const std::optional<ZonedTime> &deadline)
{
    std::string time = formatIsoUtc(facts.received);
    if (genuine)
        std::printf("PRAWDZIWE: to potwierdzenie podpisał klucz %s.\n"
                    "Zgłoszenie nr %lld przyjęto %s (kanał %s), suma SHA-256 %s.\n",
                    fingerprint.c_str(), static_cast<long long>(facts.number), time.c_str(),
                    facts.channel.c_str(), facts.sha256.c_str());
    else
        std::printf("NIEPRAWDZIWE: podpis nie pasuje do klucza %s, numeru %lld, czasu %s,\n"
                    "kanału %s i sumy SHA-256 %s.\n"
                    "Któraś z tych danych jest inna niż w podpisanym potwierdzeniu (np. suma "
                    "innego pliku)\nalbo potwierdzenia nie wydał serwer z tym kluczem.\n",
                    fingerprint.c_str(), static_cast<long long>(facts.number), time.c_str(),
                    facts.channel.c_str(), facts.sha256.c_str());
    std::printf("Sprawdzony tekst: %s\n", text.c_str());
    // The signature vouches for the checksum in the text, not for the file the contestant handed
    // in, so that comparison is left to the reader, who is told to make it.
    if (!checksumGiven)
        std::printf("Sprawdzono sumę SHA-256 %s z wklejonego tekstu: porównaj ją z sumą "
                    "oddanego pliku (sha256sum PLIK).\n",
                    facts.sha256.c_str());
    // When the signature does not match, the time of receipt is unproven, so nothing is said about
    // the deadline.
    if (genuine && deadline)
        std::printf("%s\n", deadlineVerdict(facts.received, *deadline).c_str());
}

} // namespace

ParsedConfig<CheckReceiptConfig> parseCheckReceiptConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    if (!options.error.empty())
        return usageError(options.error);
    ParsedConfig<CheckReceiptConfig> parsed;
    // Help is answered before the required options are looked for, so it works without a key; an
    // error from parseOptions still comes first.
    if (options.help) {
        parsed.help = true;
        return parsed;
    }
    if (options.positionals.size() > 1)
        return usageError("nieoczekiwany argument: " + options.positionals[1]);
    if (!options.positionals.empty())
        parsed.config.answerPath = options.positionals.front();
    std::optional<std::string> key = optionValue(options, "public-key");
    if (!key || key->empty())
        return usageError("brak opcji --public-key PLIK");
    parsed.config.publicKeyPath = *key;
    if (std::optional<std::string> checksum = optionValue(options, "checksum")) {
        // Spaces around the value are dropped before the length is tested, while the error message
        // quotes the argument as it was typed.
        parsed.config.checksum = normalizedChecksum(trimmed(*checksum));
        if (!parsed.config.checksum)
            return usageError("--checksum wymaga sumy SHA-256: 64 cyfr szesnastkowych: " +
                              *checksum);
    }
    std::optional<std::string> deadline = optionValue(options, "deadline");
    std::optional<std::string> checkpoint = optionValue(options, "checkpoint");
    if (deadline && checkpoint)
        return usageError("opcje --deadline i --checkpoint wykluczają się");
    if (deadline) {
        parsed.config.deadline = parseZonedTime(*deadline);
        if (!parsed.config.deadline)
            return usageError("--deadline wymaga czasu RRRR-MM-DDTGG:MM:SS z przesunięciem "
                              "(np. 2022-03-27T23:59:59+02:00): " +
                              *deadline);
    }
    // An empty path in the config means that no checkpoint was given, so without this refusal an
    // empty argument would silently drop the deadline check.
    if (checkpoint && checkpoint->empty())
        return usageError("--checkpoint wymaga pliku punktu kontrolnego");
    parsed.config.checkpointPath = checkpoint.value_or("");
    return parsed;
}

int runCheckReceipt(std::span<const std::string> args)
{
    ParsedConfig<CheckReceiptConfig> parsed = parseCheckReceiptConfig(args);
    if (parsed.help) {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (!parsed.error.empty())
        return reportUsageError(parsed.error, usageText);
    const CheckReceiptConfig &config = parsed.config;

    // The key comes first because the checkpoint's signature is checked with it. Both are loaded
    // before the answer, so a bad path is reported before anyone is asked to paste text.
    LoadedKey key = loadPublicKey(config.publicKeyPath);
    if (!key.key)
        return usageFailure(key.error);
    std::optional<ZonedTime> deadline = config.deadline;
    if (!config.checkpointPath.empty()) {
        std::string error;
        // Replaces no deadline given by option, since the parser refuses both together.
        deadline = checkpointDeadline(config.checkpointPath, key.key, error);
        if (!deadline)
            return usageFailure(error);
    }
    AnswerText answer = readAnswer(config.answerPath);
    if (!answer.error.empty())
        return usageFailure(answer.error);
    PastedReceipt receipt = readPastedReceipt(answer.text);
    // Tested before the general error because the status differs: a damaged code is a verdict on
    // the receipt (1), other unreadable text is a failure to judge it (2).
    if (receipt.codeDamaged) {
        std::printf("NIEPRAWDZIWE albo źle przepisane: %s. Porównaj kod ze zdjęciem lub "
                    "kopią ekranu.\n",
                    receipt.error.c_str());
        return 1;
    }
    if (!receipt.error.empty())
        return usageFailure(receipt.error);
    std::string error;
    std::optional<std::string> checksum = chosenChecksum(config, receipt, error);
    if (!checksum)
        return usageFailure(error);
    // Must be set before receiptText is called, which builds the text from the key's identifier
    // and these facts.
    receipt.facts.sha256 = *checksum;

    std::string identifier = keyIdentifier(key.key);
    std::string fingerprint = keyFingerprint(identifier);
    std::string text = receiptText(identifier, receipt.facts);
    // The text is rebuilt from the facts rather than taken from the paste, so a changed number,
    // time, channel or checksum gives a text that the signature does not fit.
    bool genuine = verifyText(key.key, text, receipt.signature);
    printVerdict(genuine, fingerprint, receipt.facts, text, config.checksum.has_value(), deadline);
    // Redirected output may sit in a buffer until now, so a full disk can first show here; without
    // the flush the status could report a verdict that nobody received.
    if (std::fflush(stdout) != 0)
        return usageFailure("nie udało się wypisać wyniku");
    return genuine ? 0 : 1;
}

} // namespace server
