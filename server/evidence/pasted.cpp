/*
 * Rewrites pasted UTF-8 text in one pass so that later parsers can compare it byte by byte. Each
 * step decodes one character, looks it up in small range tables, and writes a plain space, a
 * hyphen, nothing, or the original bytes. A character from the digit table ends the pass at once,
 * leaving an error and no text. No state outlives a call.
 */
#include "server/evidence/pasted.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace server
{

namespace
{

struct Range {
    char32_t first;
    char32_t last;
};

constexpr Range spaces[] = {{0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
                            {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
constexpr Range invisible[] = {{0x200B, 0x200D}, {0x2060, 0x2060}, {0xFEFF, 0xFEFF}};
constexpr Range dashes[] = {
    {0x2010, 0x2015}, {0x2212, 0x2212}, {0xFE58, 0xFE58}, {0xFE63, 0xFE63}, {0xFF0D, 0xFF0D}};
constexpr Range otherDigits[] = {{0x00B2, 0x00B3}, {0x00B9, 0x00B9},  {0x0660, 0x0669},
                                 {0x06F0, 0x06F9}, {0x0966, 0x096F},  {0x09E6, 0x09EF},
                                 {0x2070, 0x2070}, {0x2074, 0x2079},  {0x2080, 0x2089},
                                 {0xFF10, 0xFF19}, {0x1D7CE, 0x1D7FF}};

template <std::size_t N> bool isIn(const Range (&ranges)[N], char32_t c)
{
    for (const Range &range : ranges)
        if (c >= range.first && c <= range.last)
            return true;
    return false;
}

struct Decoded {
    char32_t character;
    std::size_t length;
};

// The well-formed UTF-8 character of two to four bytes at the start of
// `text`; none for ASCII and for bytes that are not UTF-8, which are kept.
std::optional<Decoded> decodeMultibyte(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // The lead byte alone fixes the length. 0xC0 and 0xC1 could only start overlong forms, so they
    // give 0. Bytes from 0xF5 up fall into the 3 branch here, which is why the next test names
    // them again.
    std::size_t length = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (lead >= 0xF5 || length == 0 || text.size() < length)
        return std::nullopt;
    // The shifted mask keeps the lead byte's payload bits. For C2 A0, 0xC2 & 0x1F is 0x02, and
    // (0x02 << 6) | 0x20 makes U+00A0.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return Decoded{c, length};
}

} // namespace

PastedText normalizePasted(std::string_view text)
{
    PastedText read;
    std::string &out = read.text;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '\r') {
            out += '\n';
            i += i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            continue;
        }
        std::optional<Decoded> decoded = decodeMultibyte(text.substr(i));
        if (!decoded) {
            // Only one byte is passed over, so a valid character right after a broken sequence is
            // still recognised.
            out += c;
            ++i;
            continue;
        }
        char32_t u = decoded->character;
        if (isIn(otherDigits, u)) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(u));
            read.text.clear();
            read.error = std::string("nie da się odczytać: w tekście jest cyfra spoza 0-9 (") +
                         code + "); przepisz ją zwykłą cyfrą";
            return read;
        }
        if (isIn(spaces, u))
            out += ' ';
        else if (isIn(dashes, u))
            out += '-';
        else if (!isIn(invisible, u))
            out.append(text.substr(i, decoded->length));
        i += decoded->length;
    }
    return read;
}

} // namespace server
