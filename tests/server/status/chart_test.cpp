// The chart's layout as numbers: where each minute's column, bar and SMS
// bar stand and how high, the half-hour marks, and the deadline's line and
// the minutes still ahead of it.

#include "server/status/chart.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

using namespace server;

namespace
{

// A minute on a half hour: the chart's first column is marked.
constexpr std::int64_t firstMinute = 28'333'320;
constexpr double plotWidth = plotRight - plotLeft;

DatabaseFigures twoHours()
{
    DatabaseFigures figures;
    figures.firstMinute = firstMinute;
    figures.perMinute.assign(chartMinutes, 0);
    return figures;
}

TEST(ChartLayout, BarsStandInTheirMinutesScaledToTheBusiest)
{
    DatabaseFigures figures = twoHours();
    figures.perMinute[chartMinutes - 1] = 4;
    figures.perMinute[chartMinutes - 3] = 2;
    figures.perMinute[10] = 1;
    figures.smsPerMinute.assign(chartMinutes, 0);
    figures.smsPerMinute[chartMinutes - 1] = 1;
    figures.smsPerMinute[10] = 5; // more than the minute's reports: no higher than its bar

    ChartLayout layout = layoutChart(figures, std::nullopt);
    double step = plotWidth / chartMinutes;
    EXPECT_EQ(layout.highest, 4);
    EXPECT_DOUBLE_EQ(layout.step, step);
    ASSERT_EQ(layout.columns.size(), static_cast<std::size_t>(chartMinutes));
    EXPECT_FALSE(layout.ahead);
    EXPECT_FALSE(layout.deadlineX);

    const ChartColumn &last = layout.columns.back();
    EXPECT_EQ(last.minute, firstMinute + chartMinutes - 1);
    EXPECT_DOUBLE_EQ(last.x, plotLeft + (chartMinutes - 1) * step);
    ASSERT_TRUE(last.reports);
    EXPECT_EQ(last.reports->count, 4);
    EXPECT_DOUBLE_EQ(last.reports->x, last.x + 0.5);
    EXPECT_DOUBLE_EQ(last.reports->width, step - 1);
    EXPECT_DOUBLE_EQ(last.reports->height, plotBottom - plotTop); // the busiest reaches the top
    EXPECT_DOUBLE_EQ(last.reports->y, plotTop);
    ASSERT_TRUE(last.sms);
    EXPECT_EQ(last.sms->count, 1);
    EXPECT_DOUBLE_EQ(last.sms->height, (plotBottom - plotTop) / 4.0); // at the bar's foot
    EXPECT_DOUBLE_EQ(last.sms->y, plotBottom - last.sms->height);

    const ChartColumn &half = layout.columns[chartMinutes - 3];
    ASSERT_TRUE(half.reports);
    EXPECT_DOUBLE_EQ(half.reports->height, (plotBottom - plotTop) / 2.0);
    EXPECT_FALSE(half.sms);
    EXPECT_FALSE(layout.columns[chartMinutes - 2].reports);
    const ChartColumn &clipped = layout.columns[10];
    ASSERT_TRUE(clipped.reports && clipped.sms);
    EXPECT_DOUBLE_EQ(clipped.sms->height, clipped.reports->height);

    // One report beside a thousand still shows.
    figures.perMinute[0] = 1000;
    EXPECT_DOUBLE_EQ(layoutChart(figures, std::nullopt).columns[10].reports->height, 1.0);

    std::vector<std::int64_t> ticks;
    for (const ChartColumn &column : layout.columns) {
        if (column.tick)
            ticks.push_back(column.minute - firstMinute);
        EXPECT_FALSE(column.late);
    }
    EXPECT_EQ(ticks, (std::vector<std::int64_t>{0, 30, 60, 90}));
}

TEST(ChartLayout, ShowsTheDeadlineAndReachesOnToANearOne)
{
    struct Case {
        const char *what;
        std::int64_t deadline;    // Unix seconds
        std::int64_t ahead;       // minutes added after the last one under way
        std::optional<double> at; // the line's place, in minutes from the chart's start
        std::size_t late;         // columns after the deadline's minute
    };
    constexpr std::int64_t start = firstMinute * 60;
    for (const Case &c : std::initializer_list<Case>{
             {"10 minutes ahead", start + 129 * 60, 11, 129.0, 1},
             {"30 minutes ahead", start + 149 * 60, 31, 149.0, 1},
             {"31 minutes ahead: off the chart", start + 150 * 60, 0, std::nullopt, 0},
             {"the next minute", start + 120 * 60, 2, 120.0, 1},
             {"within the chart", start + 60 * 60 + 30, 0, 60.5, 59},
             {"before the chart", start - 1, 0, std::nullopt, chartMinutes},
         }) {
        ChartLayout layout = layoutChart(twoHours(), c.deadline);
        std::int64_t minutes = chartMinutes + c.ahead;
        double step = plotWidth / static_cast<double>(minutes);
        EXPECT_DOUBLE_EQ(layout.step, step) << c.what;
        EXPECT_EQ(layout.columns.size(), static_cast<std::size_t>(minutes)) << c.what;
        EXPECT_EQ(layout.ahead.has_value(), c.ahead > 0) << c.what;
        if (layout.ahead) {
            EXPECT_DOUBLE_EQ(layout.ahead->x, plotLeft + chartMinutes * step) << c.what;
            EXPECT_DOUBLE_EQ(layout.ahead->width, static_cast<double>(c.ahead) * step) << c.what;
        }
        ASSERT_EQ(layout.deadlineX.has_value(), c.at.has_value()) << c.what;
        if (c.at) {
            EXPECT_DOUBLE_EQ(*layout.deadlineX, plotLeft + *c.at * step) << c.what;
        }
        std::size_t late = 0;
        for (const ChartColumn &column : layout.columns)
            late += column.late;
        EXPECT_EQ(late, c.late) << c.what;
    }
}

} // namespace
