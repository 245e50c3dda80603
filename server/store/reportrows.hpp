// The reports' rows: stored within a write transaction, each linked into
// the chain as it is, and read back in one order or another. Included only
// inside server/store/.
#pragma once

#include "server/store/chainrows.hpp"
#include "server/store/statement.hpp"
#include "server/store/storage.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct sqlite3;

namespace server
{

// The statement every write of a report runs, prepared once a connection.
struct ReportStatements {
    explicit ReportStatements(sqlite3 *database);
    int prepared() const { return insert.prepared(); }
    Statement insert;
};

// Stores `reports` within the open transaction, each linked by `chain`,
// appending each one's number to `numbers`; SQLITE_OK or why it failed.
int insertReports(sqlite3 *database, ReportStatements &statements, ChainWriter &chain,
                  std::span<const NewReport> reports, std::vector<std::int64_t> &numbers);

// Every report, in the order `sql` selects them.
ReadResult readReportsOrdered(sqlite3 *database, const char *sql);

// isReportedEarlier, in SQL.
constexpr char reportsInTimeOrder[] = "SELECT number, sha256, received_us, client_address, channel "
                                      "FROM reports ORDER BY received_us, number";

} // namespace server
