// The deadline gate, at the exact seconds around the deadline.

#include "client/deadline/deadline.hpp"
#include "tests/client/fake_clock.hpp"

#include <gtest/gtest.h>

using namespace client;

namespace
{

constexpr UnixSeconds deadline = 1648425600; // 2022-03-28 00:00:00 UTC

TEST(CheckDate, PassesUpToTheDeadlineSecondAndNotAfter)
{
    // The deadline second itself still passes; 86400 seconds is one day either side.
    struct Case {
        UnixSeconds now;
        bool passes;
    } cases[] = {
        {0, true},           {deadline - 86400, true}, {deadline - 1, true},
        {deadline, true},    {deadline + 1, false},    {deadline + 86400, false},
        {1797292800, false}, // 2026-12-15
        {INT64_MAX, false},
    };
    for (const Case &c : cases) {
        fakeNow = c.now;
        EXPECT_EQ(checkDate(), c.passes) << "at " << c.now;
    }
}

// The deadline is one instant everywhere: 09:00 on 28 March in Tokyo, 17:00 on 27 March in Los
// Angeles.
TEST(CheckDate, LocalTimeZonePlaysNoPart)
{
    for (const char *zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles", "Europe/Warsaw"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the changed TZ.
        tzset();
        fakeNow = deadline;
        EXPECT_TRUE(checkDate()) << zone;
        fakeNow = deadline + 1;
        EXPECT_FALSE(checkDate()) << zone;
    }
    // Puts later tests in this process back on the system's default zone.
    unsetenv("TZ");
    tzset();
}

} // namespace
