// What the store's own files share of SQLite: a failure's Polish reason, and
// a transaction that is rolled back unless committed. Included only inside
// server/store/.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace server
{

// Why a call failed, in Polish, from SQLite's primary result code: the one
// wording of every failure the store reports.
std::string failureReason(sqlite3 *database, int result);

// The single integer that `sql` gives, into `value`; SQLite's result code.
int queryInteger(sqlite3 *database, const char *sql, std::int64_t &value);

// Runs `sql`, statements without results.
inline int execute(sqlite3 *database, const char *sql)
{
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr);
}

// One transaction: begun when made, and rolled back when it goes unless it
// was committed, so that no way out of a function leaves one open (an open
// transaction would make every later one on the connection fail).
class Transaction
{
public:
    enum Kind {
        reading, // deferred: its snapshot is taken at its first read
        writing, // immediate: takes the write lock at once
    };

    Transaction(sqlite3 *database, Kind kind)
        : database_(database),
          began_(execute(database, kind == writing ? "BEGIN IMMEDIATE" : "BEGIN"))
    {
    }
    ~Transaction()
    {
        // SQLite may have undone it already, after some failures.
        if (!sqlite3_get_autocommit(database_))
            execute(database_, "ROLLBACK");
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // SQLITE_OK once begun, else why it could not be.
    int began() const { return began_; }

    // SQLITE_OK once committed; otherwise it is rolled back when it goes.
    int commit() { return execute(database_, "COMMIT"); }

private:
    sqlite3 *database_;
    int began_;
};

} // namespace server
