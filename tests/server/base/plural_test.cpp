/*
 * Checks which of three Polish noun forms goes with a count, both through `counted`, which writes
 * the number before the noun, and through `formAfter`, which gives the form alone.
 */
#include "server/base/plural.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace server
{
namespace
{

// The order matters: the form for 1, for 2 to 4, then for 5 and more.
constexpr CountForms records{"zapis", "zapisy", "zapisów"};

TEST(PluralTest, FormFollowsTheCountsLastDigits)
{
    struct Case {
        std::int64_t count;
        const char *expected;
    };
    // The last two digits decide: 22 takes "zapisy" but 12 and 112 take "zapisów". The first form
    // goes with 1 and -1 alone, so 21 and 101 take the third. A minus sign changes nothing: -13
    // goes as 13.
    const Case cases[] = {
        {0, "0 zapisów"},
        {1, "1 zapis"},
        {2, "2 zapisy"},
        {4, "4 zapisy"},
        {5, "5 zapisów"},
        {11, "11 zapisów"},
        {12, "12 zapisów"},
        {14, "14 zapisów"},
        {21, "21 zapisów"},
        {22, "22 zapisy"},
        {24, "24 zapisy"},
        {25, "25 zapisów"},
        {101, "101 zapisów"},
        {102, "102 zapisy"},
        {112, "112 zapisów"},
        {1024, "1024 zapisy"},
        {1200002, "1200002 zapisy"},
        {-1, "-1 zapis"},
        {-3, "-3 zapisy"},
        {-13, "-13 zapisów"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(counted(c.count, records), c.expected) << c.count;
}

TEST(PluralTest, SmallestCountHasAForm)
{
    // ...808 ends in 8: the form for many, with no overflow on the way.
    EXPECT_EQ(formAfter(std::numeric_limits<std::int64_t>::min(), records), "zapisów");
}

} // namespace
} // namespace server
