// Reading operators' times and writing stored ones back.

#include "server/base/clock.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// The same instant as 23:59:59 at +02:00, the form used in many of the texts below.
constexpr std::int64_t at2022_03_27_21_59_59 = 1648418399; // UTC

TEST(ParseZonedTime, ReadsZuluAndOffsets)
{
    // The offset is what was added to UTC, so reading subtracts it: 16:29:59 at -05:30 is 16:29:59
    // plus 5 h 30 min, or 21:59:59 UTC, and the offset is -(5 * 3600 + 30 * 60) = -19800. The last
    // row gives -1, a valid time and not an error mark.
    struct Case {
        const char *text;
        std::int64_t seconds;
        int offset;
    } cases[] = {
        {"2022-03-27T23:59:59+02:00", at2022_03_27_21_59_59, 7200},
        {"2022-03-27T21:59:59Z", at2022_03_27_21_59_59, 0},
        {"2022-03-27T16:29:59-05:30", at2022_03_27_21_59_59, -19800},
        {"1970-01-01T00:00:00+00:00", 0, 0},
        {"2024-02-29T12:00:00Z", 1709208000, 0},
        {"1969-12-31T23:59:59Z", -1, 0},
    };
    for (const Case &c : cases) {
        auto parsed = parseZonedTime(c.text);
        // Stops the test before an empty result is dereferenced.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->unixSeconds, c.seconds) << c.text;
        EXPECT_EQ(parsed->utcOffsetSeconds, c.offset) << c.text;
    }
}

TEST(ParseZonedTime, RefusesOtherLayoutsAndDaysThatDoNotExist)
{
    // Covers missing or misshapen zones, days and clock values out of range (a leap second's :60
    // among them), and stray characters such as a trailing space or a sign in the year. The last
    // text has a fraction, which parseZonedMicros accepts but this function refuses.
    for (const char *text :
         {"", "2022-03-27", "2022-03-27T23:59:59", "2022-03-27 23:59:59Z",
          "2022-03-27T23:59:59+0200", "2022-03-27T23:59:59+02", "2023-02-29T00:00:00Z",
          "2022-13-01T00:00:00Z", "2022-03-27T24:00:00Z", "2022-03-27T23:60:00Z",
          "2022-03-27T23:59:60Z", "2022-03-27T23:59:59+24:00", "2022-03-27T23:59:59z",
          "2022-03-27T23:59:59Z ", "+022-03-27T23:59:59Z", "2022-03-27T23:59:59.5Z"})
        EXPECT_FALSE(parseZonedTime(text)) << text;
}

TEST(ParseZonedMicros, ReadsAFractionKeptToTheMicrosecond)
{
    constexpr std::int64_t micros = at2022_03_27_21_59_59 * 1'000'000;
    // An empty `time` means that the text must be refused. Up to nine fraction digits are read and
    // those past the sixth are cut, not rounded: .123456789 gives 123,456. Ten digits are refused.
    // For the 1969 row, second -1 plus 250,000 microseconds is -750,000.
    struct Case {
        const char *text;
        std::optional<std::int64_t> time;
        int offset;
    } cases[] = {
        {"2022-03-27T23:59:59+02:00", micros, 7200},
        {"2022-03-27T23:59:59.000+02:00", micros, 7200},
        {"2022-03-27T21:59:59.5Z", micros + 500'000, 0},
        {"2022-03-27T16:29:59.123456789-05:30", micros + 123'456, -19800},
        // Before 1970 the fraction still counts forward from the second.
        {"1969-12-31T23:59:59.25Z", -750'000, 0},
        {"2022-03-27T23:59:59.+02:00", std::nullopt, 0},
        {"2022-03-27T23:59:59.1234567890+02:00", std::nullopt, 0},
        {"2022-03-27T23:59:59.000", std::nullopt, 0},
        {"2022-03-27T23:59:59,000+02:00", std::nullopt, 0},
        {"2022-03-27T23:59:59.000 +02:00", std::nullopt, 0},
        {"2022-03-27T23:59:5", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        std::optional<ZonedMicros> parsed = parseZonedMicros(c.text);
        ASSERT_EQ(parsed.has_value(), c.time.has_value()) << c.text;
        // Both sides are empty here, as the line above has checked. The offset 0 in the refused
        // rows is therefore never compared.
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->time, *c.time) << c.text;
        EXPECT_EQ(parsed->utcOffsetSeconds, c.offset) << c.text;
    }
}

TEST(FormatTime, WritesUtcAndOffsetForms)
{
    std::int64_t micros = at2022_03_27_21_59_59 * 1'000'000 + 123456;
    EXPECT_EQ(formatUtcSecond(micros), "2022-03-27 21:59:59");
    EXPECT_EQ(formatIsoUtc(micros), "2022-03-27T21:59:59.123456Z");
    // The offset form drops the fraction, and for offset 0 it writes +00:00 where formatIsoUtc
    // writes Z.
    EXPECT_EQ(formatIsoInOffset(micros, 7200), "2022-03-27T23:59:59+02:00");
    EXPECT_EQ(formatIsoInOffset(micros, -19800), "2022-03-27T16:29:59-05:30");
    EXPECT_EQ(formatIsoInOffset(micros, 0), "2022-03-27T21:59:59+00:00");
    // Before 1970 the fraction still counts forward from the second.
    EXPECT_EQ(formatIsoUtc(-1), "1969-12-31T23:59:59.999999Z");
    // The years at the ends of four digits and beyond them, as a time read
    // from an edited file may be.
    struct Case {
        std::int64_t seconds;
        const char *text;
    };
    // The second and third rows are one second apart, where the year grows to five digits. The
    // last is 365 days before the first, in year -1, whose sign takes one of the four places:
    // "-001".
    for (Case c : {Case{-62167219200, "0000-01-01T00:00:00.000000Z"},
                   Case{253402300799, "9999-12-31T23:59:59.000000Z"},
                   Case{253402300800, "10000-01-01T00:00:00.000000Z"},
                   Case{-62198755200, "-001-01-01T00:00:00.000000Z"}})
        EXPECT_EQ(formatIsoUtc(c.seconds * 1'000'000), c.text) << c.seconds;
}

TEST(IsAtOrBefore, ComparesWholeSeconds)
{
    constexpr std::int64_t deadline = at2022_03_27_21_59_59;
    EXPECT_TRUE(isAtOrBefore((deadline - 1) * 1'000'000, deadline));
    EXPECT_TRUE(isAtOrBefore(deadline * 1'000'000, deadline));
    // The deadline's whole second counts as in time, up to its last microsecond. The next
    // microsecond begins second deadline + 1 and is late.
    EXPECT_TRUE(isAtOrBefore(deadline * 1'000'000 + 999'999, deadline));
    EXPECT_FALSE(isAtOrBefore((deadline + 1) * 1'000'000, deadline));
    EXPECT_FALSE(isAtOrBefore(0, -1));
    // Microsecond -1 belongs to second -1, because the division must round down. Rounding toward
    // zero would put it in second 0 and make it late.
    EXPECT_TRUE(isAtOrBefore(-1, -1));
}

TEST(CivilSecond, ConvertsBothWaysAcrossLeapDaysAndBefore1970)
{
    // Second -1 checks the borrow across midnight, month and year. 2000-02-29 exists because a
    // century year divisible by 400 is a leap year.
    struct Case {
        std::int64_t unixSeconds;
        CivilSecond civil;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
        {at2022_03_27_21_59_59, {2022, 3, 27, 21, 59, 59}},
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {253402300799, {9999, 12, 31, 23, 59, 59}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(civilFromSeconds(c.unixSeconds), c.civil) << c.unixSeconds;
        // The inverse is checked on the same rows, so the two conversions can't drift apart
        // unnoticed.
        EXPECT_EQ(secondsFromCivil(c.civil), c.unixSeconds) << c.unixSeconds;
    }
    // One-digit hours, minutes and seconds are padded with a zero, and the second argument is the
    // character between date and time.
    EXPECT_EQ(formatCivil({2024, 2, 29, 7, 5, 3}, ' '), "2024-02-29 07:05:03");
}

// verify's table and the status page show times and name their zone the
// same way.
TEST(LocalTimes, ShowTheSecondAndNameTheZone)
{
    // One microsecond short of the next second: the expected texts all end in :58, so the fraction
    // is dropped and not rounded up.
    const UnixMicros time = 1648418398'999999; // 2022-03-27T21:59:58.999999Z
    struct Case {
        int offset;
        const char *shown;
        const char *zone;
    };
    // The offset can change the date as well as the hour: 21:59:58 plus 10800 seconds is 00:59:58
    // on the 28th. The zone label keeps the minutes, so 19800 is UTC+05:30, and zero is plain UTC.
    for (const Case &c : std::initializer_list<Case>{
             {0, "2022-03-27 21:59:58", "UTC"},
             {7200, "2022-03-27 23:59:58", "UTC+02:00"},
             {10800, "2022-03-28 00:59:58", "UTC+03:00"},
             {-18000, "2022-03-27 16:59:58", "UTC-05:00"},
             {19800, "2022-03-28 03:29:58", "UTC+05:30"},
         }) {
        EXPECT_EQ(formatLocalSecond(time, c.offset), c.shown) << c.offset;
        EXPECT_EQ(zoneLabel(c.offset), c.zone) << c.offset;
    }
    // Rounds down before 1970 too; cutting toward zero would show 1970-01-01 00:00:00.
    EXPECT_EQ(formatLocalSecond(-1, 0), "1969-12-31 23:59:59");
}

} // namespace
