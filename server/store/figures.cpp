#include "server/store/figures.hpp"

#include "server/store/sqlite.hpp"
#include "server/store/statement.hpp"
#include "server/store/storage.hpp"

#include <utility>

namespace server
{

namespace
{

constexpr std::size_t lastReportsShown = 20;
constexpr std::int64_t microsPerMinute = 60'000'000;

// Runs `sql` with the integer parameters `values` and calls `row` for each
// row; empty or the reason it failed.
template <class Row>
std::string forEachRow(sqlite3 *database, const char *sql,
                       std::initializer_list<std::int64_t> values, Row row)
{
    Statement statement(database, sql);
    int index = 1;
    for (std::int64_t value : values)
        statement.bind(index++, value);
    int result = statement.step();
    for (; result == SQLITE_ROW; result = statement.step())
        row(std::as_const(statement));
    return result == SQLITE_DONE ? std::string() : failureReason(database, result);
}

std::string countInto(sqlite3 *database, const char *sql,
                      std::initializer_list<std::int64_t> values, std::int64_t &count)
{
    return forEachRow(database, sql, values, [&](const Statement &row) { count = row.integer(0); });
}

// Reads every figure but the read transaction's own start and end.
std::string readFigures(sqlite3 *database, UnixMicros now,
                        std::optional<std::int64_t> deadlineSeconds, DatabaseFigures &figures)
{
    std::string error = countInto(database, "SELECT count(*) FROM reports", {}, figures.total);
    if (error.empty())
        error = countInto(database, "SELECT count(*) FROM reports WHERE received_us >= ?",
                          {now - microsPerMinute}, figures.lastMinute);
    if (error.empty() && deadlineSeconds)
        error = countInto(database, "SELECT count(*) FROM reports WHERE received_us >= ?",
                          {firstLateMicros(*deadlineSeconds)}, figures.late);
    if (error.empty())
        error =
            countInto(database, "SELECT count(*) FROM sms_messages WHERE report_number IS NOT NULL",
                      {}, figures.sms);
    if (error.empty())
        error =
            forEachRow(database,
                       "SELECT number, received_us, substr(sha256, 1, 12), client_address, channel "
                       "FROM reports ORDER BY number DESC LIMIT ?",
                       {static_cast<std::int64_t>(lastReportsShown)}, [&](const Statement &row) {
                           figures.last.push_back({row.integer(0), row.integer(1), row.text(2),
                                                   row.text(3), row.text(4)});
                       });
    figures.firstMinute = now / microsPerMinute - (chartMinutes - 1);
    figures.perMinute.assign(chartMinutes, 0);
    if (error.empty())
        error = forEachRow(database,
                           "SELECT received_us / 60000000, count(*) FROM reports "
                           "WHERE received_us >= ? GROUP BY 1",
                           {figures.firstMinute * microsPerMinute}, [&](const Statement &row) {
                               std::int64_t at = row.integer(0) - figures.firstMinute;
                               if (at >= 0 && at < chartMinutes)
                                   figures.perMinute[static_cast<std::size_t>(at)] = row.integer(1);
                           });
    return error;
}

} // namespace

UnixMicros firstLateMicros(std::int64_t deadlineSeconds)
{
    return (deadlineSeconds + 1) * 1'000'000;
}

StoredCounts ReportStore::countHttpsReports(std::optional<std::int64_t> deadlineSeconds)
{
    sqlite3 *database = database_.get();
    StoredCounts counts;
    std::int64_t all = 0;
    counts.error =
        countInto(database, "SELECT count(*) FROM reports WHERE channel = 'https'", {}, all);
    if (counts.error.empty() && deadlineSeconds)
        counts.error = countInto(
            database, "SELECT count(*) FROM reports WHERE channel = 'https' AND received_us >= ?",
            {firstLateMicros(*deadlineSeconds)}, counts.late);
    counts.onTime = all - counts.late;
    return counts;
}

std::optional<std::int64_t> ReportStore::countSmsReports()
{
    std::int64_t count = 0;
    if (!countInto(database_.get(),
                   "SELECT count(*) FROM sms_messages WHERE report_number IS NOT NULL", {}, count)
             .empty())
        return std::nullopt;
    return count;
}

DatabaseFigures ReportStore::readPageFigures(UnixMicros now,
                                             std::optional<std::int64_t> deadlineSeconds)
{
    sqlite3 *database = database_.get();
    DatabaseFigures figures;
    // The figures' first read takes the transaction's snapshot.
    Transaction transaction(database, Transaction::reading);
    if (int result = transaction.began(); result != SQLITE_OK)
        figures.error = failureReason(database, result);
    else
        figures.error = readFigures(database, now, deadlineSeconds, figures);
    return figures;
}

} // namespace server
