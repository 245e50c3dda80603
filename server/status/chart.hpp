// Where the status page's chart puts each thing, worked out as numbers
// before anything is drawn: a column a minute over the last two hours (and
// on to a deadline that is near), each with the bar of its reports and, at
// the bar's foot, the part its SMS reports make up; the half-hour marks; the
// scale's top; the deadline's line. The page draws it as SVG.
#pragma once

#include "server/store/figures.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace server
{

// The chart's frame and its plot inside, in the SVG's own units.
inline constexpr int chartWidth = 720;
inline constexpr int chartHeight = 220;
inline constexpr int plotLeft = 44;
inline constexpr int plotRight = 712;
inline constexpr int plotTop = 14;
inline constexpr int plotBottom = 190;
// A deadline this close ahead is drawn too, the chart reaching on to it.
inline constexpr std::int64_t deadlineAheadMinutes = 30;

struct ChartBar {
    double x = 0;
    double y = 0; // its top
    double width = 0;
    double height = 0;
    std::int64_t count = 0;
};

struct ChartColumn {
    std::int64_t minute = 0;         // minutes since 1970
    double x = 0;                    // its left edge
    bool tick = false;               // its time is marked under the axis: every half hour
    bool late = false;               // after the deadline
    std::optional<ChartBar> reports; // none in a minute without reports
    std::optional<ChartBar> sms;     // its SMS reports, at the foot of `reports`
};

// A stretch of the plot from `x`, its whole height.
struct ChartSpan {
    double x = 0;
    double width = 0;
};

struct ChartLayout {
    std::int64_t highest = 1;         // the count at the plot's top, at least 1
    double step = 0;                  // a minute's width
    std::vector<ChartColumn> columns; // oldest first, the minutes still ahead last
    std::optional<ChartSpan> ahead;   // the minutes up to a near deadline, still to come
    std::optional<double> deadlineX;  // where the deadline's line stands, when on the chart
};

// The chart of `figures`, with the deadline `deadlineSeconds` when there is
// one: drawn when it falls within the chart, and the chart reaching on to it
// when it is at most deadlineAheadMinutes past the minute under way.
ChartLayout layoutChart(const DatabaseFigures &figures,
                        std::optional<std::int64_t> deadlineSeconds);

} // namespace server
