#include "server/store/figures.hpp"

#include "server/store/sqlite.hpp"
#include "server/store/statement.hpp"
#include "server/store/storage.hpp"

#include <algorithm>
#include <utility>

namespace server
{

namespace
{

constexpr std::size_t lastReportsShown = 20;
constexpr std::int64_t microsPerSecond = 1'000'000;
constexpr std::int64_t microsPerMinute = 60'000'000;
constexpr std::int64_t secondsPerMinute = 60;

// Whole `unit`s since 1970, rounded down.
std::int64_t wholeUnits(UnixMicros time, std::int64_t unit)
{
    return time / unit - (time % unit < 0 ? 1 : 0);
}

// The first second all of whose reports were received within the 60 s
// before `now`: the one that starts at now - 60 s, or the next whole one. A
// second's reports are counted together, so those of the second before,
// even the ones still within the 60 s, are left out.
std::int64_t firstSecondOfLastMinute(UnixMicros now)
{
    return -wholeUnits(-(now - microsPerMinute), microsPerSecond);
}

std::int64_t firstChartMinute(UnixMicros now)
{
    return wholeUnits(now, microsPerMinute) - (chartMinutes - 1);
}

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

// Counts the reports and SMS messages numbered above those `tally` has
// counted, within the read transaction: bounded by the rows stored since,
// as both numbers are the tables' own row ids.
std::string readNewRows(sqlite3 *database, UnixMicros now, FigureTally &tally)
{
    std::int64_t after = tally.lastNumber;
    std::string error = forEachRow(
        database, "SELECT number, received_us, channel = 'sms' FROM reports WHERE number > ?",
        {after}, [&](const Statement &row) {
            tallyReport(tally, row.integer(0), row.integer(1), row.integer(2) != 0, now);
        });
    std::vector<RecentReport> newest;
    if (error.empty())
        error = forEachRow(
            database,
            "SELECT number, received_us, substr(sha256, 1, 12), client_address, channel "
            "FROM reports WHERE number > ? ORDER BY number DESC LIMIT ?",
            {after, static_cast<std::int64_t>(lastReportsShown)}, [&](const Statement &row) {
                newest.push_back(
                    {row.integer(0), row.integer(1), row.text(2), row.text(3), row.text(4)});
            });
    addLastReports(tally, std::move(newest));
    if (error.empty())
        error = forEachRow(database,
                           "SELECT coalesce(max(id), ?1), count(report_number) FROM sms_messages "
                           "WHERE id > ?1",
                           {tally.lastSmsId}, [&](const Statement &row) {
                               tally.lastSmsId = row.integer(0);
                               tally.sms += row.integer(1);
                           });
    return error;
}

} // namespace

UnixMicros firstLateMicros(std::int64_t deadlineSeconds)
{
    return (deadlineSeconds + 1) * 1'000'000;
}

FigureTally emptyTally(std::optional<std::int64_t> deadlineSeconds)
{
    FigureTally tally;
    if (deadlineSeconds)
        tally.firstLate = firstLateMicros(*deadlineSeconds);
    return tally;
}

void tallyReport(FigureTally &tally, std::int64_t number, UnixMicros received, bool sms,
                 UnixMicros now)
{
    tally.lastNumber = std::max(tally.lastNumber, number);
    ++tally.total;
    if (tally.firstLate && received >= *tally.firstLate)
        ++tally.late;
    std::int64_t second = wholeUnits(received, microsPerSecond);
    if (second >= firstSecondOfLastMinute(now))
        ++tally.perSecond[second];
    std::int64_t minute = wholeUnits(received, microsPerMinute);
    if (minute >= firstChartMinute(now)) {
        MinuteCount &count = tally.perMinute[minute];
        ++count.all;
        count.sms += sms ? 1 : 0;
    }
}

void addLastReports(FigureTally &tally, std::vector<RecentReport> newest)
{
    newest.insert(newest.end(), tally.last.begin(), tally.last.end());
    newest.resize(std::min(newest.size(), lastReportsShown));
    tally.last = std::move(newest);
}

void forgetBefore(FigureTally &tally, UnixMicros now)
{
    tally.perSecond.erase(tally.perSecond.begin(),
                          tally.perSecond.lower_bound(firstSecondOfLastMinute(now)));
    tally.perMinute.erase(tally.perMinute.begin(),
                          tally.perMinute.lower_bound(firstChartMinute(now)));
}

DatabaseFigures figuresAt(const FigureTally &tally, UnixMicros now)
{
    DatabaseFigures figures;
    figures.total = tally.total;
    figures.late = tally.late;
    figures.sms = tally.sms;
    figures.last = tally.last;
    // Reports received later than now count too, as they did when read.
    for (auto at = tally.perSecond.lower_bound(firstSecondOfLastMinute(now));
         at != tally.perSecond.end(); ++at)
        figures.lastMinute += at->second;
    figures.firstMinute = firstChartMinute(now);
    figures.perMinute.assign(chartMinutes, 0);
    figures.smsPerMinute.assign(chartMinutes, 0);
    for (auto at = tally.perMinute.lower_bound(figures.firstMinute);
         at != tally.perMinute.end() && at->first < figures.firstMinute + chartMinutes; ++at) {
        auto index = static_cast<std::size_t>(at->first - figures.firstMinute);
        figures.perMinute[index] = at->second.all;
        figures.smsPerMinute[index] = at->second.sms;
    }
    return figures;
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

std::string ReportStore::tallyNewRows(FigureTally &tally, UnixMicros now)
{
    sqlite3 *database = database_.get();
    FigureTally counted = tally;
    // The first read takes the transaction's snapshot: the reports and the
    // SMS messages are read as of one moment.
    Transaction transaction(database, Transaction::reading);
    std::string error;
    if (int result = transaction.began(); result != SQLITE_OK)
        error = failureReason(database, result);
    else
        error = readNewRows(database, now, counted);
    if (!error.empty())
        return error;
    forgetBefore(counted, now);
    tally = std::move(counted);
    return {};
}

} // namespace server
