// What the status page and the metrics read of the reports database besides
// their counters: counts, the last reports and reports per minute, read on a
// connection of their own, never the writer's.
#pragma once

#include "server/base/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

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

// The HTTPS reports in the database, on time and late, for the stored-report
// counters to start from.
StoredCounts countHttpsReports(sqlite3 *database, std::optional<std::int64_t> deadlineSeconds);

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

// Reads the page's figures in one read transaction.
DatabaseFigures readDatabaseFigures(sqlite3 *database, UnixMicros now,
                                    std::optional<std::int64_t> deadlineSeconds);

// SMS reports imported so far; nothing when the database can't be read.
std::optional<std::int64_t> countSmsReports(sqlite3 *database);

} // namespace server
