// How the page writes outside text and its figures: HTML escaping that
// also shows controls and bidirectional marks as U+FFFD, lines kept, and
// numbers, sizes, durations and times in the page's Polish forms.

#include "server/status/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace server;

namespace
{

constexpr std::int64_t second = 1'000'000;
constexpr UnixMicros now = 1'700'000'000'000'000; // 2023-11-14 22:13:20 UTC

TEST(PageFormat, EscapesOutsideTextAndShowsWhatWouldBeObeyed)
{
    struct Case {
        const char *text;
        const char *escaped;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"zwykły tekst", "zwykły tekst"},
             {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
             {"&amp;", "&amp;amp;"}, // escaped again, not taken as already escaped
             {"a\nb\tc", "a\xEF\xBF\xBD"
                         "b\xEF\xBF\xBD"
                         "c"},
             {"+48\xE2\x80\xAE"
              "12",
              "+48\xEF\xBF\xBD"
              "12"},                     // a right-to-left override
             {"\xC3(", "\xEF\xBF\xBD("}, // broken UTF-8
         })
        EXPECT_EQ(htmlEscaped(c.text), c.escaped) << c.text;
    EXPECT_EQ(linesEscaped("<a>\n\nb"), "&lt;a&gt;\n\nb\n");
    EXPECT_EQ(linesEscaped("x\n"), "x\n");
}

TEST(PageFormat, WritesFiguresThePolishWay)
{
    EXPECT_EQ(decimalText(3.26), "3,3");
    EXPECT_EQ(decimalText(0), "0,0");
    EXPECT_EQ(millisecondsText(0.00123), "1,2 ms");
    struct Size {
        std::uint64_t bytes;
        const char *text;
    };
    for (const Size &c : std::initializer_list<Size>{
             {0, "0 B"},
             {1023, "1023 B"},
             {1024, "1,0 KiB"},
             {1536, "1,5 KiB"},
             {500ull << 20, "500,0 MiB"},
             {40ull << 30, "40,0 GiB"},
             {5ull << 50, "5120,0 TiB"}, // no unit above TiB
         })
        EXPECT_EQ(bytesText(c.bytes), c.text) << c.bytes;
    DiskFigures disk;
    disk.freeBytes = 4ull << 30;
    disk.sizeBytes = 100ull << 30;
    EXPECT_EQ(freeShareText(disk), "4,0 GiB z 100,0 GiB (4,0 %)");
    struct Since {
        std::int64_t micros;
        const char *text;
    };
    for (const Since &c : std::initializer_list<Since>{
             {-5 * second, "0 s"}, // a clock stepped back
             {59 * second + 999'999, "59 s"},
             {60 * second, "1 min"},
             {3599 * second, "59 min"},
             {3600 * second, "1 h 00 min"},
             {(3 * 3600 + 5 * 60) * second, "3 h 05 min"},
             {30 * 3600 * second, "30 h 00 min"},
         })
        EXPECT_EQ(sinceText(c.micros), c.text) << c.micros;
    EXPECT_EQ(daysText(1), "1 dzień");
    EXPECT_EQ(daysText(5), "5 dni");
    EXPECT_EQ(lastCommitsText(1), "ostatni 1 zapis");
    EXPECT_EQ(lastCommitsText(22), "ostatnie 22 zapisy");
    EXPECT_EQ(lastCommitsText(12), "ostatnich 12 zapisów");
}

TEST(PageFormat, TimesInThePagesZoneWithTheDateWhenNotToday)
{
    EXPECT_EQ(shortTime(now - 60 * second, now, 0), "22:12:20");
    // Two hours east it is already the next day, for both.
    EXPECT_EQ(shortTime(now - 60 * second, now, 7200), "00:12:20");
    // The same moments, but one on the day before in that zone.
    EXPECT_EQ(shortTime(now - 1800 * second, now + 3600 * second, 7200), "2023-11-14 23:43:20");
    EXPECT_EQ(clockTime(now, 0), "22:13");
    EXPECT_EQ(clockTime(now, -16200), "17:43");
}

} // namespace
