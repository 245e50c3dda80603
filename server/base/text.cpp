/*
 * Decodes, checks and rewrites text byte by byte. decodeAt is the shared base of isValidUtf8 and
 * terminalSafe: it reads one character and gives length 0 for malformed input, which the first
 * takes as failure and the second turns into a replacement mark. The log functions build whole
 * lines through logLine before a single write.
 */
#include "server/base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace server
{

namespace
{

struct Decoded {
    char32_t code = 0;
    std::size_t length = 0; // 0 when the bytes at the position are not well-formed UTF-8
};

// The invisible marks and controls that reorder the text around them: the
// Arabic letter mark, the left-to-right and right-to-left marks, embeddings,
// overrides and isolates. "+48\u202E1234" would read as "+484321".
bool isBidiControl(char32_t code)
{
    return code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// The character that starts at `at`, checked as RFC 3629 has it.
Decoded decodeAt(std::string_view text, std::size_t at)
{
    // A char may be signed; without the cast a lead byte such as 0xC3 could be negative and pass
    // for ASCII.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    if (first < 0x80)
        return {first, 1};
    std::size_t length = 0;
    char32_t code = 0, lowest = 0;
    // The lead byte gives the length, its own payload bits and the smallest code that needs that
    // length. C3 9F starts with code 3, then 3 << 6 | 0x1F gives 0xDF.
    if ((first & 0xE0) == 0xC0) {
        length = 2, code = first & 0x1F, lowest = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, code = first & 0x0F, lowest = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, code = first & 0x07, lowest = 0x10000;
    } else {
        return {};
    }
    // A sequence cut off by the end of the text fails here, before the loop could read past it.
    if (at + length > text.size())
        return {};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80)
            return {};
        code = code << 6 | (byte(at + k) & 0x3F);
    }
    // C0 AF would decode to 0x2F, below the lowest 0x80: an overlong form of a one-byte character.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {};
    return {code, length};
}

bool isControl(char32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || isBidiControl(code);
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = decodeAt(text, at).length;
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string terminalSafe(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        Decoded decoded = decodeAt(text, at);
        if (decoded.length == 0 || isControl(decoded.code)) {
            shown += replacementCharacter;
            // A malformed sequence is skipped one byte at a time, so that a good character after
            // it survives: E2 82 41 gives two marks and then A.
            at += decoded.length == 0 ? 1 : decoded.length;
            continue;
        }
        shown.append(text.substr(at, decoded.length));
        at += decoded.length;
    }
    return shown;
}

// Each byte after the first carries six bits: U+017C is written as C5 (0xC0 | 5) and BC (0x80 |
// 0x3C).
void appendUtf8(std::string &out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

int hexDigitValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

std::string hexDigits(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (char c : bytes) {
        // The cast keeps the index from 0 to 15; a negative char would index outside digits.
        text.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        text.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return text;
}

// The result is a view into the bytes of text, so those must outlive it; text of blanks alone
// gives an empty view.
std::string_view trimmed(std::string_view text, std::string_view alsoBlank)
{
    auto isBlank = [&](char c) {
        return c == ' ' || c == '\t' || alsoBlank.find(c) != std::string_view::npos;
    };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // Sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string logLine(std::string_view text)
{
    std::string line = "zglos-serwer: ";
    line.append(text);
    return line;
}

void writeLogLine(std::string_view text)
{
    std::string line = logLine(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void writeLogLines(std::span<const std::string> texts)
{
    std::string lines;
    for (const std::string &text : texts)
        lines.append(logLine(text)).push_back('\n');
    std::fwrite(lines.data(), 1, lines.size(), stderr);
}

} // namespace server
