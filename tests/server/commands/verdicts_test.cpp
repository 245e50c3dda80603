// Verdicts at the deadline's edges: one second before, at, within and one
// second after the deadline's second, in other zones and across a clock change.

#include "server/commands/verdicts.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

const std::string sum(64, 'a');

StoredReport report(std::int64_t number, UnixMicros received, Channel channel,
                    std::string address = "")
{
    return {number, {sum, received, std::move(address), channel}};
}

TEST(Verdicts, JudgeTheEarliestReportAgainstTheDeadlinesSecond)
{
    struct Case {
        const char *deadline;
        const char *received; // the earliest report
        Verdict verdict;
    } cases[] = {
        {"2022-03-27T23:59:59+02:00", "2022-03-27T23:59:58+02:00", Verdict::onTime},
        {"2022-03-27T23:59:59+02:00", "2022-03-27T23:59:59+02:00", Verdict::onTime},
        {"2022-03-27T23:59:59+02:00", "2022-03-28T00:00:00+02:00", Verdict::late},
        // The same moments written in other zones.
        {"2022-03-27T23:59:59+02:00", "2022-03-27T21:59:59Z", Verdict::onTime},
        {"2022-03-27T23:59:59+02:00", "2022-03-27T17:00:00-05:00", Verdict::late},
        {"2022-03-27T17:59:59-04:00", "2022-03-27T21:59:59Z", Verdict::onTime},
        {"2022-03-27T17:59:59-04:00", "2022-03-28T03:30:00+05:30", Verdict::late},
        // Warsaw's clocks went forward at 02:00 CET that night: the deadline
        // 03:00 CEST is one second after 01:59:59 CET.
        {"2022-03-27T03:00:00+02:00", "2022-03-27T01:59:59+01:00", Verdict::onTime},
        {"2022-03-27T03:00:00+02:00", "2022-03-27T01:00:00Z", Verdict::onTime},
        {"2022-03-27T03:00:00+02:00", "2022-03-27T03:00:01+02:00", Verdict::late},
        // And back at 03:00 CEST in autumn: 02:30 CET is after 02:59:59 CEST.
        {"2022-10-30T02:59:59+02:00", "2022-10-30T02:30:00+01:00", Verdict::late},
        {"2022-10-30T02:30:00+01:00", "2022-10-30T02:59:59+02:00", Verdict::onTime},
    };
    for (const Case &c : cases) {
        std::int64_t deadline = parseZonedTime(c.deadline)->unixSeconds;
        UnixMicros received = parseZonedTime(c.received)->unixSeconds * 1'000'000;
        for (Channel channel : {Channel::https, Channel::sms}) {
            std::vector reports = {report(1, received, channel)};
            auto earliest = earliestReportsByChecksum(reports);
            EXPECT_EQ(decideVerdict(earliest[sum], deadline), c.verdict)
                << c.deadline << " " << c.received;
        }
    }
    // Within the deadline's second is at the deadline, as the time shown.
    std::int64_t deadline = parseZonedTime("2022-03-27T23:59:59+02:00")->unixSeconds;
    std::vector reports = {report(1, deadline * 1'000'000 + 999'999, Channel::https)};
    auto within = earliestReportsByChecksum(reports);
    EXPECT_EQ(decideVerdict(within[sum], deadline), Verdict::onTime);
    EXPECT_EQ(decideVerdict(EarliestReports{}, deadline), Verdict::notReported);
}

TEST(Verdicts, TakeTheEarliestOfEachChannelAndTheEarlierOfThem)
{
    const std::int64_t deadline = 1000;
    // Late by HTTPS, but an SMS came in time: on time.
    std::vector<StoredReport> reports = {
        report(1, 900'000'000, Channel::sms, "+48600100200"),
        report(2, 1001'000'000, Channel::https, "192.0.2.1"),
        report(3, 950'000'000, Channel::sms, "+48600100201"),
        report(4, 1002'000'000, Channel::https, "192.0.2.2"),
        report(5, 900'000'000, Channel::sms, "+48600100202"), // same time, higher number
    };
    auto earliest = earliestReportsByChecksum(reports);
    ASSERT_EQ(earliest.size(), 1u);
    EarliestReports &entry = earliest[sum];
    EXPECT_EQ(entry.https->number, 2);
    EXPECT_EQ(entry.sms->number, 1);
    EXPECT_EQ(entry.sms->report.clientAddress, "+48600100200");
    EXPECT_EQ(earliestOf(entry)->number, 1);
    EXPECT_EQ(decideVerdict(entry, deadline), Verdict::onTime);

    // Only after the deadline on both channels.
    StoredReport lateSms = report(6, 1000'500'000 + 600'000'000, Channel::sms);
    entry.sms = &lateSms;
    EXPECT_EQ(earliestOf(entry)->number, 2);
    EXPECT_EQ(decideVerdict(entry, deadline), Verdict::late);

    EXPECT_EQ(verdictText(Verdict::onTime), "w terminie");
    EXPECT_EQ(verdictText(Verdict::late), "po terminie");
    EXPECT_EQ(verdictText(Verdict::notReported), "brak zgłoszenia");
}

} // namespace
