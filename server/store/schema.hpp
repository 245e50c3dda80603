// The reports database's schema: the tables and triggers of each version,
// brought up to date in one transaction on opening, and the settings a
// connection runs with (WAL and synchronous=FULL for a writer, a large
// cache for a reader). Included only inside server/store/.
#pragma once

#include "server/store/storage.hpp"

#include <string>

struct sqlite3;

namespace server
{

// Checks the schema of a database just opened and readies the connection
// for its use; empty, or why the database can't be used.
std::string setUpConnection(sqlite3 *database, OpenMode mode);

} // namespace server
