/*
 * Keeps one row per log origin in an SQLite file: the last head cosigned for it. Opening sets up
 * the connection, then claims the file or refuses it, and a state object exists only for a claimed
 * file. An update reads the row, hands it to the caller's decision and stores the answer inside
 * one write transaction, so that no other writer can change the row in between. Failures travel as
 * SQLite result codes between the helpers and leave as Polish text, where empty text means
 * success.
 */
#include "server/store/witnessstate.hpp"

#include "server/store/sqlite.hpp"
#include "server/store/statement.hpp"

#include <algorithm>

namespace server
{

namespace
{

// "zgsw" in the header's application_id: a witness's record, not a reports
// database or anyone else's file.
constexpr std::int64_t witnessApplicationId = 0x7a677377;
// How long opening waits for a lock another process holds.
constexpr int lockWaitMilliseconds = 2000;

constexpr char schema[] = "CREATE TABLE IF NOT EXISTS cosigned ("
                          " origin TEXT PRIMARY KEY,"
                          " size INTEGER NOT NULL,"
                          " root BLOB NOT NULL,"
                          " checkpoint TEXT NOT NULL,"
                          " cosigned_at INTEGER NOT NULL)";

// Turns SQLITE_ROW into SQLITE_OK so that callers can chain on one code. A query without a row
// gives SQLITE_DONE, which they treat as a failure, and `value` stays as it was.
int queryNumber(sqlite3 *database, const char *sql, std::int64_t &value)
{
    Statement statement(database, sql);
    int result = statement.step();
    if (result == SQLITE_ROW)
        value = statement.integer(0);
    return result == SQLITE_ROW ? SQLITE_OK : result;
}

// Makes a new file a witness's record, and refuses one that is something else.
std::string claimFile(sqlite3 *database)
{
    // Begun for writing before anything is read, so that two processes opening the same new file
    // cannot both find it unclaimed.
    Transaction transaction(database, Transaction::writing);
    std::int64_t applicationId = 0;
    std::int64_t tables = 0;
    int result = transaction.began();
    if (result == SQLITE_OK)
        result = queryNumber(database, "PRAGMA application_id", applicationId);
    if (result == SQLITE_OK)
        result = queryNumber(database, "SELECT count(*) FROM sqlite_schema", tables);
    if (result != SQLITE_OK)
        return failureReason(database, result);
    // A new SQLite file has id 0 and an empty schema. Id 0 with 3 tables is refused, and so is any
    // other foreign id, even with no tables.
    if (applicationId != witnessApplicationId && (applicationId != 0 || tables != 0))
        return "to nie jest baza świadka (a np. baza zgłoszeń): podaj osobny plik";
    result = execute(database, schema);
    std::string claim = "PRAGMA application_id = " + std::to_string(witnessApplicationId);
    if (result == SQLITE_OK)
        result = execute(database, claim.c_str());
    if (result == SQLITE_OK)
        result = transaction.commit();
    return result == SQLITE_OK ? std::string() : failureReason(database, result);
}

// Reads columns by position, so it depends on the column order of the SELECT in readLatest.
std::optional<CosignedHead> headOf(const Statement &row)
{
    CosignedHead head;
    head.size = static_cast<std::uint64_t>(row.integer(0));
    std::string root = row.text(1);
    // Must come before the copy, which checks no bounds: a longer blob would be written past the
    // end of head.root.
    if (root.size() != head.root.size())
        return std::nullopt;
    std::copy(root.begin(), root.end(), head.root.begin());
    head.checkpoint = row.text(2);
    head.cosignedAt = row.integer(3);
    return head;
}

// With `result` OK and no head, `damaged` tells an unreadable row from an origin that has none.
struct ReadLatest {
    int result = SQLITE_OK;
    std::optional<CosignedHead> head;
    bool damaged = false; // a row whose root is not a hash
};

ReadLatest readLatest(sqlite3 *database, const std::string &origin)
{
    Statement statement(
        database, "SELECT size, root, checkpoint, cosigned_at FROM cosigned WHERE origin = ?");
    statement.bind(1, origin);
    ReadLatest read;
    int result = statement.step();
    if (result == SQLITE_ROW) {
        read.head = headOf(statement);
        read.damaged = !read.head;
        return read;
    }
    // No row is a normal answer: nothing has been cosigned for this origin yet.
    read.result = result == SQLITE_DONE ? SQLITE_OK : result;
    return read;
}

} // namespace

WitnessState::Opened WitnessState::open(const std::string &path)
{
    sqlite3 *raw = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
    // Wrapped before `result` is looked at, since SQLite usually gives a handle even when opening
    // fails, and it still has to be closed.
    Database database(raw);
    std::string problem;
    if (result == SQLITE_OK)
        result = sqlite3_busy_timeout(raw, lockWaitMilliseconds);
    // The lock taken by the first write is kept until the file is closed.
    if (result == SQLITE_OK)
        result = execute(raw, "PRAGMA locking_mode = EXCLUSIVE");
    // Set after the locking mode, so that SQLite keeps the WAL index in its own memory instead of
    // a shared -shm file.
    if (result == SQLITE_OK)
        result = execute(raw, "PRAGMA journal_mode = WAL");
    if (result == SQLITE_OK)
        result = execute(raw, "PRAGMA synchronous = FULL");
    if (result == SQLITE_OK)
        problem = claimFile(raw);
    else
        problem = failureReason(raw, result);
    if (!problem.empty())
        return {nullptr, "nie można otworzyć bazy świadka " + path + ": " + problem};
    return {std::unique_ptr<WitnessState>(new WitnessState(std::move(database))), {}};
}

std::string WitnessState::update(const std::string &origin, const WitnessDecision &decide)
{
    sqlite3 *database = database_.get();
    Transaction transaction(database, Transaction::writing);
    int result = transaction.began();
    ReadLatest read;
    if (result == SQLITE_OK) {
        read = readLatest(database, origin);
        result = read.result;
    }
    if (result != SQLITE_OK)
        return "nie można odczytać bazy świadka: " + failureReason(database, result);
    // Stopped here because `decide` takes an empty head to mean that nothing is held for the
    // origin; a damaged row passed on would look the same.
    if (read.damaged)
        return "baza świadka ma uszkodzony wpis dziennika " + origin;
    std::optional<CosignedHead> next = decide(read.head);
    if (!next)
        return {};
    // The origin is the primary key, so REPLACE drops the earlier row and one row per origin
    // remains.
    Statement statement(database, "INSERT OR REPLACE INTO cosigned "
                                  "(origin, size, root, checkpoint, cosigned_at) "
                                  "VALUES (?, ?, ?, ?, ?)");
    std::string_view root(reinterpret_cast<const char *>(next->root.data()), next->root.size());
    statement.bind(1, origin);
    statement.bind(2, static_cast<std::int64_t>(next->size));
    statement.bindBlob(3, root);
    statement.bind(4, next->checkpoint);
    statement.bind(5, next->cosignedAt);
    // An INSERT ends with SQLITE_DONE, which only a successful commit turns into SQLITE_OK; a
    // failure of either step reaches the error return below.
    result = statement.step();
    if (result == SQLITE_DONE)
        result = transaction.commit();
    if (result != SQLITE_OK)
        return "nie można zapisać w bazie świadka: " + failureReason(database, result);
    return {};
}

// An origin without a row gives neither a head nor an error.
WitnessState::Latest WitnessState::latest(const std::string &origin)
{
    ReadLatest read = readLatest(database_.get(), origin);
    if (read.result != SQLITE_OK)
        return {std::nullopt,
                "nie można odczytać bazy świadka: " + failureReason(database_.get(), read.result)};
    if (read.damaged)
        return {std::nullopt, "baza świadka ma uszkodzony wpis dziennika " + origin};
    return {std::move(read.head), {}};
}

} // namespace server
