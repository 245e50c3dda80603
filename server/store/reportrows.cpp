/*
 * Writes reports to their table and reads them back. Each report goes in through one prepared
 * insert, and the chain links it under the number SQLite gave it before the next is inserted. Both
 * steps belong to the caller's transaction, so a row and its link stand or fall together.
 */
#include "server/store/reportrows.hpp"

#include "server/store/sqlite.hpp"
#include "server/store/statement.hpp"

#include <cassert>

namespace server
{

ReportStatements::ReportStatements(sqlite3 *database)
    : insert(database, "INSERT INTO reports (sha256, received_us, client_address, channel) "
                       "VALUES (?, ?, ?, ?)")
{
}

// Stops at the first failure. `numbers` may then already hold rows inserted before it, even the
// one whose link failed, so it counts only when the result is SQLITE_OK.
int insertReports(sqlite3 *database, ReportStatements &statements, ChainWriter &chain,
                  std::span<const NewReport> reports, std::vector<std::int64_t> &numbers)
{
    Statement &insert = statements.insert;
    int result = SQLITE_OK;
    for (auto report = reports.begin(); result == SQLITE_OK && report != reports.end(); ++report) {
        insert.bind(1, report->sha256);
        insert.bind(2, report->received);
        insert.bind(3, report->clientAddress);
        insert.bind(4, channelName(report->channel));
        result = insert.step();
        // Reset however the step went: the statement serves the
        // connection's next write too.
        insert.reset();
        if (result == SQLITE_DONE) {
            std::int64_t number = sqlite3_last_insert_rowid(database);
            // AUTOINCREMENT never gives a number twice: a batch's numbers rise.
            assert(numbers.empty() || number > numbers.back());
            // Replaces SQLITE_DONE, which would otherwise end the loop after one report.
            result = chain.link(number, *report);
            numbers.push_back(number);
        }
    }
    return result;
}

// `sql` must select number, sha256, received_us, client_address and channel, in that order, as
// columns are read by position.
ReadResult readReportsOrdered(sqlite3 *database, const char *sql)
{
    ReadResult read;
    // Room for every report at once: numbers are never reused or deleted.
    std::int64_t last = 0;
    // Only sizes the vector: if this query fails, the select below still runs and reports its own
    // error.
    if (queryInteger(database, "SELECT coalesce(max(number), 0) FROM reports", last) == SQLITE_OK)
        read.reports.reserve(std::size_t(last));
    Statement select(database, sql);
    int result = select.step();
    for (; result == SQLITE_ROW; result = select.step()) {
        StoredReport stored;
        stored.number = select.integer(0);
        stored.report.sha256 = select.text(1);
        stored.report.received = select.integer(2);
        stored.report.clientAddress = select.text(3);
        stored.report.channel = select.text(4) == "sms" ? Channel::sms : Channel::https;
        read.reports.push_back(std::move(stored));
    }
    // Drops the rows read so far, so a partial list never passes for every report.
    if (result != SQLITE_DONE)
        read = {{}, failureReason(database, result)};
    return read;
}

} // namespace server
