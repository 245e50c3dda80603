/*
 * Builds, signs, encodes and reads back receipts. Signing and verifying both go through
 * receiptText, so they work on identical bytes. The code carries the signature, the channel and
 * the microseconds; the number and the whole second come from the accepted line. readPastedReceipt
 * normalizes the pasted text, finds both lines, decodes the code and joins the two parts into
 * facts. It does not verify the signature: the caller must first fill in the checksum, then call
 * verifyReceipt.
 */
#include "server/evidence/receipt.hpp"

#include "server/base/text.hpp"
#include "server/evidence/encoding.hpp"
#include "server/evidence/pasted.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace server
{

namespace
{

constexpr unsigned char codeFormat = 1;
constexpr std::size_t codeBytes = 70;
// 70 bytes are 560 bits, and at 5 bits a character that is exactly 112, with no padding.
constexpr std::size_t codeCharacters = 112; // codeBytes in base32
constexpr std::size_t codeGroup = 8;
constexpr std::size_t signatureBytes = 64;

unsigned char channelByte(std::string_view channel)
{
    // Any channel other than "sms" is encoded as 1, so the caller must pass one of the two stored
    // names.
    return channel == "sms" ? 2 : 1;
}

// The lines of `text`, each without its line end and outer blanks.
std::vector<std::string_view> linesOf(std::string_view text)
{
    // The views point into the caller's text, which must outlive them. A CR LF pair would give an
    // extra empty line, but normalized text holds LF alone.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find_first_of("\r\n");
        lines.push_back(trimmed(text.substr(0, end)));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// Takes `prefix` off the front of `text` when it is there.
bool consume(std::string_view &text, std::string_view prefix)
{
    if (!text.starts_with(prefix))
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

struct AcceptedLine {
    std::int64_t number = 0;
    UnixMicros second = 0;
    bool afterDeadline = false;
};

// "Przyjęto 2022-03-27 21:59:58 UTC[ (po terminie)], zgłoszenie nr 1234",
// from "Przyjęto" on; anything before it (zglos's "OK! Odpowiedź serwera: ")
// is passed over.
std::optional<AcceptedLine> readAcceptedLine(std::string_view line)
{
    std::size_t start = line.find("Przyjęto ");
    if (start == std::string_view::npos)
        start = line.find("Przyjeto ");
    if (start == std::string_view::npos)
        return std::nullopt;
    line.remove_prefix(start);
    if (!consume(line, "Przyjęto ") && !consume(line, "Przyjeto "))
        return std::nullopt;
    if (line.size() < 19)
        return std::nullopt;
    // The first 19 bytes are "2022-03-27 21:59:58"; with a "T" in place of the space and a "Z"
    // added they become the form given to parseZonedTime.
    std::string iso(line.substr(0, 19));
    line.remove_prefix(19);
    if (iso[10] != ' ')
        return std::nullopt;
    iso[10] = 'T';
    std::optional<ZonedTime> time = parseZonedTime(iso + "Z");
    if (!time || !consume(line, " UTC"))
        return std::nullopt;
    AcceptedLine accepted;
    accepted.second = time->unixSeconds * 1'000'000;
    accepted.afterDeadline = consume(line, " (po terminie)");
    if (!consume(line, ", zgłoszenie nr ") && !consume(line, ", zgloszenie nr "))
        return std::nullopt;
    // A number as the server writes it: "01" is not a way to write 1.
    if (line.starts_with('0'))
        return std::nullopt;
    // The number must run to the end of the line, so any text after it refuses the line; so does a
    // negative or overflowing number.
    auto [end, status] = std::from_chars(line.data(), line.data() + line.size(), accepted.number);
    if (status != std::errc() || end != line.data() + line.size() || accepted.number < 1)
        return std::nullopt;
    return accepted;
}

// How many characters of the code `code` holds, its blanks and "-" aside.
std::size_t codeLength(std::string_view code)
{
    return static_cast<std::size_t>(std::count_if(
        code.begin(), code.end(), [](char c) { return c != '-' && c != ' ' && c != '\t'; }));
}

// Whether `line` holds nothing but what a code is written with.
bool isCodeOnly(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == ' ' || c == '\t';
    });
}

bool isHexDigit(char c)
{
    return hexDigitValue(c) >= 0;
}

// Adds each run of exactly 64 hexadecimal digits in `line` to `seen`, in
// lower case, unless it is there already.
void collectChecksums(std::string_view line, std::vector<std::string> &seen)
{
    // Each run is measured whole and then skipped whole, so 64 digits inside a longer run, say of
    // 65, are not taken for a checksum.
    std::size_t i = 0;
    while (i < line.size()) {
        if (!isHexDigit(line[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && isHexDigit(line[end]))
            ++end;
        if (end - i == 64) {
            std::string checksum(line.substr(i, 64));
            std::transform(checksum.begin(), checksum.end(), checksum.begin(),
                           [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
            if (std::find(seen.begin(), seen.end(), checksum) == seen.end())
                seen.push_back(checksum);
        }
        i = end;
    }
}

} // namespace

std::string receiptText(std::string_view keyIdentifier, const ReceiptFacts &facts)
{
    // The signature covers these exact bytes: changing a space, a field name or the order makes
    // receipts already issued fail verification.
    std::string text = "zglos-potwierdzenie-1 klucz=";
    text.append(keyIdentifier).append(" nr=").append(std::to_string(facts.number));
    text.append(" czas=").append(formatIsoUtc(facts.received));
    text.append(" kanal=").append(facts.channel).append(" sha256=").append(facts.sha256);
    return text;
}

std::string signReceipt(const KeyHandle &key, const ReceiptFacts &facts)
{
    // The key's own identifier goes into the text, so the signed words name the key that signs
    // them. verifyReceipt derives it from its key in the same way.
    return signText(key, receiptText(keyIdentifier(key), facts));
}

bool verifyReceipt(const KeyHandle &key, const ReceiptFacts &facts, std::string_view signature)
{
    return verifyText(key, receiptText(keyIdentifier(key), facts), signature);
}

std::string receiptCode(const ReceiptFacts &facts, std::string_view signature)
{
    // The microseconds of the second, also for a time before 1970.
    auto microseconds =
        static_cast<std::uint32_t>(((facts.received % 1'000'000) + 1'000'000) % 1'000'000);
    // The layout is fixed by position, and decodeReceiptCode reads it back by the same offsets.
    // 12345 microseconds are 0x003039, stored as 00 30 39. The signature has to be 64 bytes for
    // the total to reach codeBytes.
    std::string bytes;
    bytes += static_cast<char>(codeFormat);
    bytes += static_cast<char>(channelByte(facts.channel));
    bytes += static_cast<char>(microseconds >> 16);
    bytes += static_cast<char>((microseconds >> 8) & 0xFF);
    bytes += static_cast<char>(microseconds & 0xFF);
    bytes.append(signature);
    // Computed over everything appended so far, so it has to come last.
    bytes += sha256Digest(bytes)[0];
    std::string encoded = base32Encode(bytes);
    std::string code;
    for (std::size_t i = 0; i < encoded.size(); i += codeGroup) {
        if (i > 0)
            code += '-';
        code.append(encoded, i, codeGroup);
    }
    return code;
}

DecodedCode decodeReceiptCode(std::string_view code)
{
    std::string compact;
    for (char c : code) {
        if (c != '-' && c != ' ' && c != '\t')
            compact += c;
    }
    DecodedCode decoded;
    std::optional<std::string> bytes = base32Decode(compact);
    if (!bytes) {
        decoded.error = "kod potwierdzenia ma znak spoza liter A-Z i cyfr 2-7";
        return decoded;
    }
    if (bytes->size() != codeBytes) {
        decoded.error = "kod potwierdzenia ma " + std::to_string(compact.size()) +
                        " znaków zamiast 112 (bez myślników)";
        return decoded;
    }
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*bytes)[i]); };
    // Tested before the format and the channel, so that a mistyped character there is reported as
    // a copying error and not as an unknown format.
    if (sha256Digest(std::string_view(*bytes).substr(0, codeBytes - 1))[0] !=
        (*bytes)[codeBytes - 1]) {
        decoded.error = "kod potwierdzenia jest przepisany z błędem albo uszkodzony "
                        "(nie zgadza się jego ostatni, kontrolny bajt)";
        return decoded;
    }
    if (byte(0) != codeFormat || (byte(1) != 1 && byte(1) != 2)) {
        decoded.error = "kod potwierdzenia ma nieznany format";
        return decoded;
    }
    decoded.channel = byte(1) == 2 ? "sms" : "https";
    decoded.microseconds = (byte(2) << 16) | (byte(3) << 8) | byte(4);
    // Three bytes can hold values up to 16777215, well past the last microsecond of a second.
    if (decoded.microseconds >= 1'000'000) {
        decoded.error = "kod potwierdzenia ma nieznany format";
        return decoded;
    }
    decoded.signature = bytes->substr(5, signatureBytes);
    return decoded;
}

PastedReceipt readPastedReceipt(std::string_view pasted)
{
    PastedReceipt receipt;
    PastedText text = normalizePasted(pasted);
    if (!text.error.empty()) {
        receipt.error = text.error;
        return receipt;
    }
    std::optional<AcceptedLine> accepted;
    std::optional<std::string> code;
    std::vector<std::string_view> lines = linesOf(text.text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view rest = lines[i];
        if (consume(rest, "Potwierdzenie:")) {
            // The first code line counts; later ones are passed over.
            if (code)
                continue;
            // A narrow terminal wraps the code onto the lines below.
            code = std::string(trimmed(rest));
            // On an 80-column screen the first line holds 58 code characters after the prefix and
            // the next one the other 54, which makes 112 and stops the loop. An empty line needs
            // its own test because isCodeOnly is true for it. Moving i along keeps the joined
            // lines from being read again as ordinary text.
            while (codeLength(*code) < codeCharacters && i + 1 < lines.size() &&
                   !lines[i + 1].empty() && isCodeOnly(lines[i + 1]))
                *code += lines[++i];
            continue;
        }
        // The first line that parses wins; one that merely resembles it leaves the search open.
        if (!accepted)
            accepted = readAcceptedLine(lines[i]);
        collectChecksums(lines[i], receipt.checksumsSeen);
    }
    if (!accepted) {
        receipt.error = "brak wiersza „Przyjęto RRRR-MM-DD GG:MM:SS UTC, zgłoszenie nr N”";
        return receipt;
    }
    if (!code) {
        receipt.error = "brak wiersza „Potwierdzenie: …” (serwer bez klucza potwierdzeń "
                        "go nie dopisuje)";
        return receipt;
    }
    DecodedCode decoded = decodeReceiptCode(*code);
    if (!decoded.error.empty()) {
        receipt.error = decoded.error;
        // Set for a code that was found but does not decode; a missing line leaves it false.
        receipt.codeDamaged = true;
        return receipt;
    }
    receipt.facts.number = accepted->number;
    // The screen shows whole seconds and the code holds the rest: 21:59:58 and 12345 give
    // 21:59:58.012345, the time that was signed.
    receipt.facts.received = accepted->second + decoded.microseconds;
    receipt.facts.channel = decoded.channel;
    receipt.afterDeadline = accepted->afterDeadline;
    receipt.signature = std::move(decoded.signature);
    return receipt;
}

} // namespace server
