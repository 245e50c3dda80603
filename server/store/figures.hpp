// What the status page and the metrics read of the reports database besides
// their counters: counts, the last reports and reports per minute, and the
// sizes of its files. The counts are kept in a FigureTally between reads
// (by ReportStore, on a connection of their own, never the writer's), so
// that each read takes only the rows stored since the last one, whatever
// the database's size.
#pragma once

#include "server/base/clock.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace server
{

// First moment (microseconds) that counts as after `deadlineSeconds`: the
// deadline is compared to the second, fraction dropped.
UnixMicros firstLateMicros(std::int64_t deadlineSeconds);

struct StoredCounts {
    std::int64_t onTime = 0;
    std::int64_t late = 0;
    std::string error;
};

struct RecentReport {
    std::int64_t number = 0;
    UnixMicros received = 0;
    std::string checksumStart; // the first 12 hexadecimal digits only
    std::string address;       // the client's address, or an SMS sender
    std::string channel;       // "https" or "sms"
};

// Minutes in the page's chart.
inline constexpr int chartMinutes = 120;

struct DatabaseFigures {
    std::int64_t total = 0;
    std::int64_t lastMinute = 0;    // received within the 60 s before now
    std::int64_t late = 0;          // 0 without a deadline
    std::int64_t sms = 0;           // SMS reports imported so far
    std::vector<RecentReport> last; // the newest first, at most 20
    // Reports in each of the chartMinutes whole minutes that end with the
    // current one, oldest first; the last is the minute under way.
    std::vector<std::int64_t> perMinute;
    std::vector<std::int64_t> smsPerMinute; // of perMinute, the SMS reports
    std::int64_t firstMinute = 0;           // minutes since 1970 of perMinute[0]
    std::string error;                      // when set, the figures are not to be trusted
};

// The reports of one minute.
struct MinuteCount {
    std::int64_t all = 0;
    std::int64_t sms = 0; // of `all`
};

// The page's figures as counted so far. Reports and SMS messages are never
// changed or deleted and their numbers only grow, in the order they were
// committed, so what was counted stays true and a later read needs only
// the rows numbered above the last ones counted. It keeps counts, never
// rows: reports a second over the last minute, a minute over the chart's
// two hours (both from the time received, later ones kept until their time
// comes), and the last reports shown.
struct FigureTally {
    std::optional<UnixMicros> firstLate; // from the deadline; none without one
    std::int64_t lastNumber = 0;         // the highest report number counted
    std::int64_t lastSmsId = 0;          // the highest SMS message id counted
    std::int64_t total = 0;
    std::int64_t late = 0;
    std::int64_t sms = 0;
    std::vector<RecentReport> last;                 // the newest first, at most 20
    std::map<std::int64_t, std::int64_t> perSecond; // seconds since 1970 -> reports
    std::map<std::int64_t, MinuteCount> perMinute;  // minutes since 1970 -> reports
};

// An empty tally for a server with the deadline `deadlineSeconds`, if any.
FigureTally emptyTally(std::optional<std::int64_t> deadlineSeconds);

// Counts one report newly read, at `now`; one received before the windows
// of `now` only in the counts.
void tallyReport(FigureTally &tally, std::int64_t number, UnixMicros received, bool sms,
                 UnixMicros now);

// Puts reports newly read, the newest first, in front of the last reports.
void addLastReports(FigureTally &tally, std::vector<RecentReport> newest);

// Forgets the seconds and minutes that lie before `now`'s windows.
void forgetBefore(FigureTally &tally, UnixMicros now);

// The figures the tally tells at `now`.
DatabaseFigures figuresAt(const FigureTally &tally, UnixMicros now);

// The sizes of the database's files and of their file system; each unknown
// when it could not be read.
struct DiskFigures {
    std::optional<std::uint64_t> databaseBytes; // the main file
    std::optional<std::uint64_t> walBytes;      // its write-ahead log
    std::optional<std::uint64_t> freeBytes;     // available to an unprivileged user
    std::optional<std::uint64_t> sizeBytes;
};

} // namespace server
