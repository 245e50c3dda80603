/*
 * Turns raw values into the text the status page shows. The larger helpers build on the smaller:
 * linesEscaped on htmlEscaped, and the size, share and millisecond texts on decimalText. Times
 * arrive in microseconds together with a UTC offset, and the short forms are cut from the full
 * formatted time by position.
 */
#include "server/status/format.hpp"

#include "server/base/text.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace server
{

std::string htmlEscaped(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // A sender's right-to-left override would turn the rest of its cell around.
    for (char c : terminalSafe(text)) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string linesEscaped(std::string_view text)
{
    std::string html;
    while (!text.empty()) {
        // The last line may lack a line feed; it ends at the text's end and still gets one in the
        // output.
        std::size_t end = std::min(text.find('\n'), text.size());
        html += htmlEscaped(text.substr(0, end)) + "\n";
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return html;
}

std::string maskedSender(std::string_view sender)
{
    // Back over 3 characters: bytes that are not a UTF-8 continuation.
    std::size_t start = sender.size();
    // Steps back byte by byte and counts a character only at its first byte, so the cut never
    // falls inside a valid multi-byte character. A shorter sender stops the loop at 0.
    for (int left = 3; start > 0 && left > 0;) {
        --start;
        if ((static_cast<unsigned char>(sender[start]) & 0xC0) != 0x80)
            --left;
    }
    return "…" + std::string(sender.substr(start));
}

std::string decimalText(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string result = text;
    std::replace(result.begin(), result.end(), '.', ',');
    return result;
}

std::string bytesText(std::uint64_t value)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double scaled = static_cast<double>(value);
    std::size_t unit = 0;
    // 1536 is divided once and gives "1,5 KiB". The second condition stops at TiB, so larger
    // values just grow in that unit.
    while (scaled >= 1024 && unit + 1 < std::size(units)) {
        scaled /= 1024;
        ++unit;
    }
    return unit == 0 ? std::to_string(value) + " B" : decimalText(scaled) + " " + units[unit];
}

std::string millisecondsText(double seconds)
{
    return decimalText(seconds * 1000) + " ms";
}

std::string freeShareText(const DiskFigures &disk)
{
    // Both optionals must hold a value, as they are read unchecked. A size of 0 is taken as 1 to
    // avoid dividing by zero.
    double share = 100.0 * static_cast<double>(*disk.freeBytes) /
                   static_cast<double>(std::max<std::uint64_t>(*disk.sizeBytes, 1));
    return bytesText(*disk.freeBytes) + " z " + bytesText(*disk.sizeBytes) + " (" +
           decimalText(share) + " %)";
}

std::string sinceText(std::int64_t micros)
{
    // A time ahead of now gives a negative difference, shown as "0 s".
    std::int64_t seconds = std::max<std::int64_t>(micros, 0) / 1'000'000;
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min";
    char text[32];
    // 11100 seconds give "3 h 05 min": 3 whole hours, and 185 minutes modulo 60.
    std::snprintf(text, sizeof text, "%" PRId64 " h %02" PRId64 " min", seconds / 3600,
                  seconds / 60 % 60);
    return text;
}

std::string daysText(std::int64_t count)
{
    return counted(count, dayForms);
}

std::string lastCommitsText(std::int64_t count)
{
    // The adjective and the noun are both inflected by the same count, so they agree.
    return std::string(formAfter(count, CountForms{"ostatni", "ostatnie", "ostatnich"})) + " " +
           counted(count, CountForms{"zapis", "zapisy", "zapisów"});
}

std::string shortTime(UnixMicros time, UnixMicros now, int offset)
{
    std::string full = formatLocalSecond(time, offset);
    // The first 10 characters are the date; the time starts at 11, past the separator.
    return full.substr(0, 10) == formatLocalSecond(now, offset).substr(0, 10) ? full.substr(11)
                                                                              : full;
}

std::string clockTime(UnixMicros time, int offset)
{
    // Characters 11 to 15 of the ISO form are the hour and minute.
    return formatIsoInOffset(time, offset).substr(11, 5);
}

} // namespace server
