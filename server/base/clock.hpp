// Times on the server: stored as microseconds since 1970-01-01 00:00:00 UTC,
// read from the operator as ISO 8601 with an offset, and written back for
// contestants, operators and spreadsheets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server
{

// Microseconds since 1970-01-01 00:00:00 UTC.
using UnixMicros = std::int64_t;

// A date and a time of day to the second, with no zone: what a clock on the
// wall shows, or a moment read in UTC.
struct CivilSecond {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    friend bool operator==(const CivilSecond &, const CivilSecond &) = default;
};

// The UTC date and time `unixSeconds` after 1970-01-01 00:00:00 UTC.
CivilSecond civilFromSeconds(std::int64_t unixSeconds);

// The seconds since 1970-01-01 00:00:00 UTC when the clocks of UTC showed
// `t`, a valid date.
std::int64_t secondsFromCivil(const CivilSecond &t);

// "2022-03-27 23:59:58", `separator` between the date and the time.
std::string formatCivil(const CivilSecond &t, char separator);

// A moment and the offset from UTC it was written in (for "+02:00", 7200).
struct ZonedTime {
    std::int64_t unixSeconds = 0;
    int utcOffsetSeconds = 0;
};

// The current time from the system clock.
UnixMicros currentUnixMicros();

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM" /
// "-HH:MM". Nothing when the text has another layout or names a day or time
// that does not exist.
std::optional<ZonedTime> parseZonedTime(std::string_view text);

// A moment to the microsecond and the offset from UTC it was written in.
struct ZonedMicros {
    UnixMicros time = 0;
    int utcOffsetSeconds = 0;
};

// Reads parseZonedTime's layout, also with a fraction of a second of 1 to 9
// digits after the seconds, as phones write their times
// ("2024-06-22T15:46:11.000+07:00"); digits past the microsecond are dropped.
std::optional<ZonedMicros> parseZonedMicros(std::string_view text);

// "2022-03-27 23:59:58": the UTC date and time to the second, fraction dropped.
std::string formatUtcSecond(UnixMicros time);

// "2022-03-27T23:59:58.123456Z": ISO 8601 in UTC with microseconds.
std::string formatIsoUtc(UnixMicros time);

// "2022-03-28T01:59:58+02:00": ISO 8601 to the second, in the given offset.
std::string formatIsoInOffset(UnixMicros time, int utcOffsetSeconds);

// "2022-03-28 01:59:58": the date and time to the second in the given
// offset, as tables and the status page show times.
std::string formatLocalSecond(UnixMicros time, int utcOffsetSeconds);

// "UTC" for no offset, else "UTC+02:00" or "UTC-05:00": the zone named
// beside times shown in that offset.
std::string zoneLabel(int utcOffsetSeconds);

// True when a report received at `received` counts as made at or before
// `deadlineSeconds`. Whole seconds are compared, fraction dropped, so that
// the verdict agrees with the time shown to the second.
bool isAtOrBefore(UnixMicros received, std::int64_t deadlineSeconds);

} // namespace server
