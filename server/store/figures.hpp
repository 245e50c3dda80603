// What the status page and the metrics read of the reports database besides
// their counters: counts, the last reports and reports per minute (read by
// ReportStore on a connection of their own, never the writer's), and the
// sizes of its files.
#pragma once

#include "server/base/clock.hpp"

#include <cstdint>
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
    std::int64_t firstMinute = 0; // minutes since 1970 of perMinute[0]
    std::string error;            // when set, the figures are not to be trusted
};

// The sizes of the database's files and of their file system; each unknown
// when it could not be read.
struct DiskFigures {
    std::optional<std::uint64_t> databaseBytes; // the main file
    std::optional<std::uint64_t> walBytes;      // its write-ahead log
    std::optional<std::uint64_t> freeBytes;     // available to an unprivileged user
    std::optional<std::uint64_t> sizeBytes;
};

} // namespace server
