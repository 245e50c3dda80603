/*
 * Puts SQLite's result codes into Polish sentences and runs queries that give one integer.
 */
#include "server/store/sqlite.hpp"

#include "server/store/statement.hpp"

#include <cerrno>

namespace server
{

std::string failureReason(sqlite3 *database, int result)
{
    // Extended codes carry the primary one in their low byte: SQLITE_IOERR_FSYNC, 1034, gives 10,
    // SQLITE_IOERR.
    switch (result & 0xff) {
    case SQLITE_FULL:
        return "brak miejsca na dysku";
    case SQLITE_READONLY:
        return "baza jest tylko do odczytu";
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return "brak uprawnień";
    case SQLITE_NOTADB:
        return "plik nie jest bazą danych SQLite";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "baza jest zajęta przez inny proces";
    case SQLITE_CANTOPEN:
        // The result code alone doesn't say why the open failed; the system's errno, kept by the
        // connection, does.
        if (sqlite3_system_errno(database) == EACCES)
            return "brak uprawnień";
        return "nie można otworzyć pliku";
    case SQLITE_IOERR:
        if (sqlite3_system_errno(database) == ENOSPC)
            return "brak miejsca na dysku";
        return "błąd zapisu lub odczytu dysku";
    case SQLITE_CORRUPT:
        return "plik bazy jest uszkodzony";
    default:
        return std::string("błąd bazy danych: ") + sqlite3_errmsg(database);
    }
}

// The single integer that `sql` gives, into `value`.
int queryInteger(sqlite3 *database, const char *sql, std::int64_t &value)
{
    Statement statement(database, sql);
    // A failed prepare comes back here as well. Without a row the result is SQLITE_DONE, not
    // SQLITE_OK, and `value` stays untouched.
    int result = statement.step();
    if (result == SQLITE_ROW) {
        value = statement.integer(0);
        result = SQLITE_OK;
    }
    return result;
}

} // namespace server
