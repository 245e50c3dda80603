/*
 * Turns moments into text and back, with proleptic Gregorian dates from std::chrono. Parsing
 * checks the layout, reads the fields as a local civil time, converts that to seconds as if it
 * were UTC and then takes the offset away. Formatting runs the other way: microseconds are floored
 * to whole seconds, the offset is added, and the civil fields are written out. Nothing here keeps
 * state, and text that can't be read gives an empty optional rather than an exception of its own.
 */
#include "server/base/clock.hpp"

#include <chrono>
#include <cstdio>

namespace server
{

namespace
{

constexpr std::int64_t microsPerSecond = 1'000'000;

std::int64_t floorSeconds(UnixMicros time)
{
    std::int64_t seconds = time / microsPerSecond;
    // Division truncates toward zero, so a moment before 1970 with a fraction needs one second
    // less: -1 microsecond gives quotient 0 and remainder -1, hence second -1.
    return time % microsPerSecond < 0 ? seconds - 1 : seconds;
}

// Reads exactly `width` decimal digits at `text[at]`.
std::optional<int> readDigits(std::string_view text, std::size_t at, std::size_t width)
{
    // Also lets parseZonedTime read the offset digits before it has checked the zone's length: too
    // short a zone gives nothing here.
    if (at + width > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Writes `value` (>= 0) at `at` as `width` digits, with leading zeros.
void putDigits(char *at, int width, long long value)
{
    // Fills from the right, so digits of a value too wide for the field would be lost from the
    // left; formatCivil keeps the year within 0 to 9999 for this.
    for (int i = width - 1; i >= 0; --i, value /= 10)
        at[i] = static_cast<char>('0' + value % 10);
}

} // namespace

CivilSecond civilFromSeconds(std::int64_t unixSeconds)
{
    using namespace std::chrono;
    sys_seconds moment{seconds(unixSeconds)};
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: second -1
    // becomes 1969-12-31 with 23:59:59.
    sys_days day = floor<days>(moment);
    year_month_day date{day};
    hh_mm_ss clock{moment - day};
    return {int(date.year()),           int(unsigned(date.month())),  int(unsigned(date.day())),
            int(clock.hours().count()), int(clock.minutes().count()), int(clock.seconds().count())};
}

std::int64_t secondsFromCivil(const CivilSecond &t)
{
    using namespace std::chrono;
    sys_days date = year_month_day{year(t.year), month(unsigned(t.month)), day(unsigned(t.day))};
    return std::int64_t(date.time_since_epoch().count()) * 86400 + t.hour * 3600 + t.minute * 60 +
           t.second;
}

std::string formatCivil(const CivilSecond &t, char separator)
{
    // Written digit by digit: every receipt's text and log line holds a
    // time, and snprintf showed in the writer's profile. A year without
    // four digits keeps snprintf's form ("10000", "-001").
    if (t.year < 0 || t.year > 9999) {
        char text[40];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day,
                      separator, t.hour, t.minute, t.second);
        return text;
    }
    // The template supplies the dashes and colons; the writes below replace only the digits and
    // the separator at index 10.
    std::string text = "0000-00-00T00:00:00";
    putDigits(&text[0], 4, t.year);
    putDigits(&text[5], 2, t.month);
    putDigits(&text[8], 2, t.day);
    text[10] = separator;
    putDigits(&text[11], 2, t.hour);
    putDigits(&text[14], 2, t.minute);
    putDigits(&text[17], 2, t.second);
    return text;
}

UnixMicros currentUnixMicros()
{
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
}

std::optional<ZonedTime> parseZonedTime(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS, then Z or +HH:MM.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    auto year = readDigits(text, 0, 4), month = readDigits(text, 5, 2),
         day = readDigits(text, 8, 2), hour = readDigits(text, 11, 2),
         minute = readDigits(text, 14, 2), second = readDigits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    using namespace std::chrono;
    year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                        std::chrono::day(unsigned(*day))};
    // The fields come from bare digits and can't be negative, so upper bounds are enough. ok()
    // refuses days such as 30 February, and a leap second written as :60 is refused too.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;

    int offset = 0;
    std::string_view zone = text.substr(19);
    if (zone != "Z") {
        auto offsetHours = readDigits(zone, 1, 2), offsetMinutes = readDigits(zone, 4, 2);
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
            !offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59)
            return std::nullopt;
        offset = (*offsetHours * 3600 + *offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
    }
    std::int64_t local = secondsFromCivil({*year, *month, *day, *hour, *minute, *second});
    // A clock ahead of UTC shows a later time, so the offset is subtracted: 01:59:58+02:00 is
    // 23:59:58 UTC the day before.
    return ZonedTime{local - offset, offset};
}

std::optional<ZonedMicros> parseZonedMicros(std::string_view text)
{
    if (text.size() < 20)
        return std::nullopt;
    std::size_t at = 19;
    UnixMicros fraction = 0;
    if (text[at] == '.') {
        UnixMicros scale = microsPerSecond / 10;
        std::size_t first = ++at;
        // For ".15" this adds 1 * 100000 and 5 * 10000, giving 150000 microseconds. From the
        // seventh digit on scale is 0, so further digits count toward the length limit but add
        // nothing.
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
        }
        if (at == first || at - first > 9)
            return std::nullopt;
    }
    // The fraction is cut out so that parseZonedTime sees its own layout and does all the
    // remaining checks.
    std::optional<ZonedTime> time =
        parseZonedTime(std::string(text.substr(0, 19)) + std::string(text.substr(at)));
    if (!time)
        return std::nullopt;
    // The fraction counts forward from the whole second, before 1970 too: 23:59:59.5 on 1969-12-31
    // UTC is -1000000 + 500000.
    return ZonedMicros{time->unixSeconds * microsPerSecond + fraction, time->utcOffsetSeconds};
}

std::string formatUtcSecond(UnixMicros time)
{
    return formatCivil(civilFromSeconds(floorSeconds(time)), ' ');
}

std::string formatIsoUtc(UnixMicros time)
{
    std::string text = formatCivil(civilFromSeconds(floorSeconds(time)), 'T');
    std::size_t at = text.size();
    text.resize(at + 8);
    text[at] = '.';
    // Subtracting the floored second leaves 0 to 999999, which always fits six digits.
    putDigits(&text[at + 1], 6, time - floorSeconds(time) * microsPerSecond);
    text[at + 7] = 'Z';
    return text;
}

std::string formatIsoInOffset(UnixMicros time, int utcOffsetSeconds)
{
    std::string text = formatCivil(civilFromSeconds(floorSeconds(time) + utcOffsetSeconds), 'T');
    if (utcOffsetSeconds == 0)
        return text + "+00:00";
    int magnitude = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    char zone[16];
    // The sign is written apart from the magnitude, so -19800 gives 5 hours and 330 % 60 = 30
    // minutes, "-05:30".
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", utcOffsetSeconds < 0 ? '-' : '+',
                  magnitude / 3600, magnitude / 60 % 60);
    return text + zone;
}

std::string formatLocalSecond(UnixMicros time, int utcOffsetSeconds)
{
    return formatCivil(civilFromSeconds(floorSeconds(time) + utcOffsetSeconds), ' ');
}

std::string zoneLabel(int utcOffsetSeconds)
{
    if (utcOffsetSeconds == 0)
        return "UTC";
    std::string iso = formatIsoInOffset(0, utcOffsetSeconds);
    // The last six characters are the sign, hours, colon and minutes; the moment 0 is only a
    // placeholder.
    return "UTC" + iso.substr(iso.size() - 6);
}

bool isAtOrBefore(UnixMicros received, std::int64_t deadlineSeconds)
{
    // With a deadline of 100, a report at 100999999 microseconds still counts and one at 101000000
    // does not.
    return floorSeconds(received) <= deadlineSeconds;
}

} // namespace server
