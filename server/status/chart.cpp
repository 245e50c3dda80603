#include "server/status/chart.hpp"

#include <algorithm>
#include <cassert>

namespace server
{

namespace
{

constexpr double plotHeight = plotBottom - plotTop;
constexpr std::int64_t tickEveryMinutes = 30;

// The SMS reports of the chart's minute `at`; 0 when the figures have none.
std::int64_t smsInMinute(const DatabaseFigures &figures, std::size_t at)
{
    return at < figures.smsPerMinute.size() ? figures.smsPerMinute[at] : 0;
}

// Minutes after the chart's figures up to a deadline that close ahead; 0
// without one.
std::int64_t minutesAhead(const DatabaseFigures &figures,
                          std::optional<std::int64_t> deadlineSeconds)
{
    if (!deadlineSeconds)
        return 0;
    std::int64_t lastMinute =
        figures.firstMinute + static_cast<std::int64_t>(figures.perMinute.size()) - 1;
    std::int64_t toDeadline = *deadlineSeconds / 60 - lastMinute;
    return toDeadline > 0 && toDeadline <= deadlineAheadMinutes ? toDeadline + 1 : 0;
}

// Where the deadline's line stands, when it falls within the chart's
// `minutes`.
std::optional<double> deadlineLine(const DatabaseFigures &figures,
                                   std::optional<std::int64_t> deadlineSeconds,
                                   std::int64_t minutes, double step)
{
    if (!deadlineSeconds || minutes == 0)
        return std::nullopt;
    double fromStart = static_cast<double>(*deadlineSeconds - figures.firstMinute * 60) / 60.0;
    if (fromStart < 0 || fromStart > static_cast<double>(minutes))
        return std::nullopt;
    return plotLeft + fromStart * step;
}

// A bar `height` high for `count` reports, in the column at `x`, a gap
// left between it and the next.
ChartBar bar(double x, double step, std::int64_t count, double height)
{
    return {x + 0.5, plotBottom - height, std::max(step - 1.0, 1.0), height, count};
}

} // namespace

ChartLayout layoutChart(const DatabaseFigures &figures, std::optional<std::int64_t> deadlineSeconds)
{
    ChartLayout layout;
    for (std::int64_t count : figures.perMinute)
        layout.highest = std::max(layout.highest, count);
    std::int64_t past = static_cast<std::int64_t>(figures.perMinute.size());
    std::int64_t ahead = minutesAhead(figures, deadlineSeconds);
    std::int64_t minutes = past + ahead;
    layout.step = static_cast<double>(plotRight - plotLeft) /
                  static_cast<double>(std::max<std::int64_t>(minutes, 1));
    if (ahead > 0)
        layout.ahead = ChartSpan{plotLeft + static_cast<double>(past) * layout.step,
                                 static_cast<double>(ahead) * layout.step};
    layout.deadlineX = deadlineLine(figures, deadlineSeconds, minutes, layout.step);
    for (std::int64_t at = 0; at < minutes; ++at) {
        ChartColumn column;
        column.minute = figures.firstMinute + at;
        column.x = plotLeft + static_cast<double>(at) * layout.step;
        column.tick = column.minute % tickEveryMinutes == 0;
        column.late = deadlineSeconds && column.minute * 60 > *deadlineSeconds;
        auto index = static_cast<std::size_t>(at);
        std::int64_t count = at < past ? figures.perMinute[index] : 0;
        if (count > 0) {
            double height = std::max(1.0, plotHeight * static_cast<double>(count) /
                                              static_cast<double>(layout.highest));
            column.reports = bar(column.x, layout.step, count, height);
            // A minute's SMS reports are some of its reports, never more.
            std::int64_t sms = smsInMinute(figures, index);
            if (sms > 0)
                column.sms = bar(column.x, layout.step, sms,
                                 std::max(1.0, height * static_cast<double>(std::min(sms, count)) /
                                                   static_cast<double>(count)));
            assert(column.reports->y >= plotTop && column.reports->y < plotBottom);
        }
        layout.columns.push_back(column);
    }
    assert(!layout.deadlineX || (*layout.deadlineX >= plotLeft && *layout.deadlineX <= plotRight));
    return layout;
}

} // namespace server
