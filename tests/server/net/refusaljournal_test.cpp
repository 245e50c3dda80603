// The journal's account of refused calls: the first of a reason at once,
// the rest of its minute in one line, quiet reasons forgotten.

#include "server/net/refusaljournal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace server;

namespace
{

constexpr UnixMicros start = 1'700'000'000'000'000; // 2023-11-14 22:13:20 UTC
constexpr UnixMicros second = 1'000'000;
constexpr char wrongSignature[] = "401: zły podpis X-Signature";
constexpr char tooMany[] = "429: za dużo wywołań bez ważnego podpisu";

TEST(RefusalJournal, WritesTheFirstAtOnceAndSumsUpTheRestOfItsMinute)
{
    RefusalJournal journal("webhook SMS: ");
    EXPECT_TRUE(journal.note(wrongSignature, "192.0.2.1", start));
    // Each reason has a minute of its own.
    EXPECT_TRUE(journal.note(tooMany, "192.0.2.1", start + 2 * second));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(journal.note(wrongSignature, "192.0.2.1", start + i * second));
    EXPECT_FALSE(journal.note(wrongSignature, "2001:db8::7", start + 30 * second));
    EXPECT_FALSE(journal.note(wrongSignature, "2001:db8::7", start + 31 * second));

    EXPECT_TRUE(journal.due(start + 59 * second).empty());
    EXPECT_EQ(journal.due(start + 60 * second),
              std::vector<std::string>{
                  "webhook SMS: od 2023-11-14 22:13:20 UTC odrzucono jeszcze 7 wywołań (401: zły "
                  "podpis X-Signature), z adresów: 192.0.2.1 (5), 2001:db8::7 (2)"});
    // The other reason had nothing after its first: no summary, and its next
    // refusal is written at once again.
    EXPECT_TRUE(journal.due(start + 62 * second).empty());
    EXPECT_TRUE(journal.note(tooMany, "192.0.2.1", start + 63 * second));

    // The first reason is still refusing: its next minute is summed up too,
    // counted from the summary; a quiet minute after that forgets it.
    EXPECT_FALSE(journal.note(wrongSignature, "192.0.2.9", start + 70 * second));
    EXPECT_EQ(journal.due(start + 120 * second),
              std::vector<std::string>{
                  "webhook SMS: od 2023-11-14 22:14:20 UTC odrzucono jeszcze 1 wywołanie (401: zły "
                  "podpis X-Signature), z adresów: 192.0.2.9 (1)"});
    EXPECT_TRUE(journal.due(start + 180 * second).empty());
    EXPECT_TRUE(journal.note(wrongSignature, "192.0.2.9", start + 181 * second));
}

TEST(RefusalJournal, AFloodFromManyAddressesNamesTheBusiestAndCountsTheRest)
{
    RefusalJournal journal("");
    ASSERT_TRUE(journal.note(tooMany, "first", start));
    // Address i makes i + 1 calls; only the first maxTrackedAddresses are
    // remembered, the rest counted together.
    const int addresses = int(RefusalJournal::maxTrackedAddresses) + 36;
    std::int64_t calls = 0;
    for (int i = 0; i < addresses; ++i) {
        for (int j = 0; j <= i; ++j, ++calls)
            journal.note(tooMany, "10.0.0." + std::to_string(i), start + second);
    }
    std::vector<std::string> lines = journal.drain();
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = lines[0];
    EXPECT_NE(line.find("odrzucono jeszcze " + std::to_string(calls) + " wywołań"),
              std::string::npos)
        << line;
    // The busiest tracked address first, ten named in all.
    EXPECT_NE(line.find("z adresów: 10.0.0.63 (64), 10.0.0.62 (63), "), std::string::npos) << line;
    EXPECT_NE(line.find("10.0.0.54 (55), inne: "), std::string::npos) << line;
    EXPECT_EQ(line.find("10.0.0.53 "), std::string::npos) << line;
    // Calls of the addresses not named add up to the whole.
    std::int64_t named = 0;
    for (int i = 54; i < 64; ++i)
        named += i + 1;
    EXPECT_TRUE(line.ends_with("inne: " + std::to_string(calls - named))) << line;
    // Drained: nothing is said twice.
    EXPECT_TRUE(journal.drain().empty());
    EXPECT_TRUE(journal.note(tooMany, "first", start + 2 * second));
}

} // namespace
