// Local times without an offset, read in a named zone, across the changes
// of daylight-saving time.

#include "server/sms/zone.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// The two spring rows next to the gap hold neighbouring seconds: 01:59:59 at offset 3600 is
// 1648342799 and 03:00:00 at 7200 is 1648342800. Mixing up the offsets would shift one of them by
// a whole hour. The Kolkata row is the same instant as Warsaw's 23:59:59, reached with an offset
// of five and a half hours.
TEST(Zone, ResolvesLocalTimesAcrossClockChanges)
{
    struct Case {
        const char *zone;
        CivilSecond local;
        LocalTimeResolution::Kind kind;
        std::int64_t unixSeconds;
        int offset;
    } cases[] = {
        // Warsaw, spring 2022: 02:00 CET became 03:00 CEST at 01:00 UTC.
        {"Europe/Warsaw", {2022, 3, 27, 1, 59, 59}, LocalTimeResolution::exact, 1648342799, 3600},
        {"Europe/Warsaw", {2022, 3, 27, 2, 30, 0}, LocalTimeResolution::skipped, 0, 0},
        {"Europe/Warsaw", {2022, 3, 27, 3, 0, 0}, LocalTimeResolution::exact, 1648342800, 7200},
        {"Europe/Warsaw", {2022, 3, 27, 23, 59, 59}, LocalTimeResolution::exact, 1648418399, 7200},
        // Autumn 2022: 03:00 CEST became 02:00 CET at 01:00 UTC; 02:30 came
        // twice (00:30 and 01:30 UTC), and the later is taken.
        {"Europe/Warsaw",
         {2022, 10, 30, 2, 30, 0},
         LocalTimeResolution::ambiguous,
         1667093400,
         3600},
        {"Europe/Warsaw", {2022, 10, 30, 3, 0, 0}, LocalTimeResolution::exact, 1667095200, 3600},
        // Other zones.
        {"UTC", {2022, 3, 27, 2, 30, 0}, LocalTimeResolution::exact, 1648348200, 0},
        {"America/New_York", {2022, 3, 13, 2, 30, 0}, LocalTimeResolution::skipped, 0, 0},
        {"Asia/Kolkata", {2022, 3, 28, 3, 29, 59}, LocalTimeResolution::exact, 1648418399, 19800},
    };
    for (const Case &c : cases) {
        LocalTimeResolution resolved = resolveLocalTime(c.zone, c.local);
        EXPECT_EQ(resolved.kind, c.kind) << c.zone << " " << c.local.hour << ":" << c.local.minute;
        // A skipped local time never happened, so it has no instant or offset to compare; the
        // zeros in those rows only fill the fields.
        if (c.kind != LocalTimeResolution::skipped) {
            EXPECT_EQ(resolved.unixSeconds, c.unixSeconds) << c.zone << " " << c.local.hour;
            EXPECT_EQ(resolved.utcOffsetSeconds, c.offset) << c.zone << " " << c.local.hour;
        }
    }
}

TEST(Zone, AcceptsOnlyZonesOfTheSystemsDatabase)
{
    // The check returns its complaint as text, and an empty string means the name is accepted.
    EXPECT_EQ(checkZoneName("Europe/Warsaw"), "");
    EXPECT_EQ(checkZoneName("UTC"), "");
    // Besides a misspelt name, the list holds an empty one, paths that lead out of the zone
    // database, and a POSIX rule string, which describes a zone without naming one in the
    // database.
    for (const char *bad : {"Europe/Warszawa", "", "/etc/passwd", "../../etc/passwd", "CET-1CEST"})
        EXPECT_EQ(checkZoneName(bad), std::string("nieznana strefa czasu: ") + bad +
                                          " (podaj nazwę z bazy stref, np. Europe/Warsaw)");
}

} // namespace
