#include "server/store/schema.hpp"

#include "server/store/sqlite.hpp"
#include "server/store/treerows.hpp"

#include <iterator>

namespace server
{

namespace
{

// migrations[i] brings a database from schema version i to i + 1.
constexpr const char *migrations[] = {
    R"(CREATE TABLE reports (
           number INTEGER PRIMARY KEY AUTOINCREMENT,
           sha256 TEXT NOT NULL
               CHECK (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*'),
           received_us INTEGER NOT NULL,
           client_address TEXT NOT NULL DEFAULT '',
           channel TEXT NOT NULL CHECK (channel IN ('https', 'sms')));
       CREATE INDEX reports_by_time ON reports (received_us, number);
       CREATE INDEX reports_by_sha256 ON reports (sha256, received_us);
       CREATE TRIGGER reports_are_never_changed BEFORE UPDATE ON reports
           BEGIN SELECT RAISE(ABORT, 'reports are never changed'); END;
       CREATE TRIGGER reports_are_never_deleted BEFORE DELETE ON reports
           BEGIN SELECT RAISE(ABORT, 'reports are never deleted'); END;)",
    // Version 2 keeps every SMS message beside the reports; the reports table
    // is untouched, so version 1's reports read back as they were.
    R"(CREATE TABLE sms_messages (
           id INTEGER PRIMARY KEY AUTOINCREMENT,
           sender TEXT NOT NULL,
           received_us INTEGER NOT NULL,
           text TEXT NOT NULL,
           source TEXT NOT NULL,
           reading TEXT NOT NULL
               CHECK (reading IN ('report', 'not_report', 'cut_short', 'wrong_length')),
           stated_time INTEGER,
           report_number INTEGER UNIQUE REFERENCES reports (number),
           CHECK ((reading = 'report') = (report_number IS NOT NULL)),
           UNIQUE (sender, received_us, text));
       CREATE TRIGGER sms_messages_are_never_changed BEFORE UPDATE ON sms_messages
           BEGIN SELECT RAISE(ABORT, 'SMS messages are never changed'); END;
       CREATE TRIGGER sms_messages_are_never_deleted BEFORE DELETE ON sms_messages
           BEGIN SELECT RAISE(ABORT, 'SMS messages are never deleted'); END;)",
    // Version 3 adds the chain: the key it is under (one row, set once, when
    // serve first opens the database with a receipt key) and each report's
    // link and receipt signature. They sit beside the reports, keyed by the
    // report's number, because a report's number is only known once it is
    // inserted and a report is never updated; both are written in the
    // report's own transaction. The reports table is untouched again.
    R"(CREATE TABLE chain_key (
           key_id TEXT NOT NULL
               CHECK (length(key_id) = 64 AND key_id NOT GLOB '*[^0-9a-f]*'),
           started_us INTEGER NOT NULL);
       CREATE TRIGGER chain_has_one_key BEFORE INSERT ON chain_key
           WHEN (SELECT count(*) FROM chain_key) > 0
           BEGIN SELECT RAISE(ABORT, 'the chain has one key'); END;
       CREATE TRIGGER chain_key_is_never_changed BEFORE UPDATE ON chain_key
           BEGIN SELECT RAISE(ABORT, 'the chain key is never changed'); END;
       CREATE TRIGGER chain_key_is_never_deleted BEFORE DELETE ON chain_key
           BEGIN SELECT RAISE(ABORT, 'the chain key is never deleted'); END;
       CREATE TABLE report_links (
           number INTEGER PRIMARY KEY REFERENCES reports (number),
           link TEXT NOT NULL CHECK (length(link) = 64 AND link NOT GLOB '*[^0-9a-f]*'),
           signature BLOB CHECK (signature IS NULL OR length(signature) = 64));
       CREATE TRIGGER report_links_are_never_changed BEFORE UPDATE ON report_links
           BEGIN SELECT RAISE(ABORT, 'report links are never changed'); END;
       CREATE TRIGGER report_links_are_never_deleted BEFORE DELETE ON report_links
           BEGIN SELECT RAISE(ABORT, 'report links are never deleted'); END;)",
    // Version 4 adds the log: the hashes of its Merkle tree's complete
    // subtrees (treerows.hpp), the checkpoints serve signs over it, and the
    // witnesses' cosignatures of them, one line a witness and checkpoint. A
    // chained database gets its tree over the reports it holds in the same
    // transaction (migrate), the chain and the reports untouched.
    R"(CREATE TABLE tree_hashes (
           level INTEGER NOT NULL CHECK (level BETWEEN 0 AND 63),
           idx INTEGER NOT NULL CHECK (idx >= 0),
           hash BLOB NOT NULL CHECK (length(hash) = 32),
           PRIMARY KEY (level, idx)) WITHOUT ROWID;
       CREATE TRIGGER tree_hashes_are_never_changed BEFORE UPDATE ON tree_hashes
           BEGIN SELECT RAISE(ABORT, 'tree hashes are never changed'); END;
       CREATE TRIGGER tree_hashes_are_never_deleted BEFORE DELETE ON tree_hashes
           BEGIN SELECT RAISE(ABORT, 'tree hashes are never deleted'); END;
       CREATE TABLE checkpoints (
           size INTEGER PRIMARY KEY CHECK (size >= 0),
           note TEXT NOT NULL,
           signed_us INTEGER NOT NULL);
       CREATE TRIGGER checkpoints_are_never_changed BEFORE UPDATE ON checkpoints
           BEGIN SELECT RAISE(ABORT, 'checkpoints are never changed'); END;
       CREATE TABLE cosignatures (
           size INTEGER NOT NULL REFERENCES checkpoints (size),
           witness TEXT NOT NULL,
           line TEXT NOT NULL,
           PRIMARY KEY (size, witness)) WITHOUT ROWID;)",
    // Version 5 drops the index of the reports by checksum. No query of this
    // program ever used it (verify matches checksums among all the reports
    // it reads), and a checksum is random: every report stored dirtied a
    // page of it of its own, written in the commit and again in the
    // checkpoint, and the writer stored about 40 % fewer reports a second
    // for it. A lookup by checksum in the sqlite3 shell still works, by
    // reading the table. Nothing stored changes; a file whose index was
    // dropped by hand opens all the same.
    R"(DROP INDEX IF EXISTS reports_by_sha256;)",
};
static_assert(std::size(migrations) == currentSchemaVersion);

// Reads the schema's `version` and checks that the database is one this
// program may use: its schema is not newer than ours and, when it has none
// yet, it holds no tables of another program's. `problem` says why not.
int checkSchema(sqlite3 *database, std::int64_t &version, std::string &problem)
{
    std::int64_t tables = 0;
    int result = queryInteger(database, "PRAGMA user_version", version);
    if (result == SQLITE_OK && version == 0)
        result = queryInteger(database, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'",
                              tables);
    if (version > currentSchemaVersion)
        problem = "baza ma schemat w wersji " + std::to_string(version) +
                  ", nowszej niż znana temu programowi (" + std::to_string(currentSchemaVersion) +
                  "); użyj nowszego zglos-serwer";
    else if (tables > 0)
        problem = "plik jest bazą SQLite, ale nie bazą zgłoszeń zglos-serwer";
    return result;
}

// Brings the schema up to date in one transaction, so that a second process
// opening the same file at the same moment waits rather than migrates twice.
std::string migrate(sqlite3 *database)
{
    std::int64_t version = 0;
    std::string problem;
    Transaction transaction(database, Transaction::writing);
    int result = transaction.began();
    if (result == SQLITE_OK)
        result = checkSchema(database, version, problem);
    for (auto step = version; result == SQLITE_OK && problem.empty() && step < currentSchemaVersion;
         ++step) {
        result = execute(database, migrations[step]);
        std::string setVersion = "PRAGMA user_version = " + std::to_string(step + 1);
        if (result == SQLITE_OK)
            result = execute(database, setVersion.c_str());
    }
    // The tree came with version 4: a database chained before it gets its
    // tree now, in the transaction that makes the table.
    if (result == SQLITE_OK && problem.empty() && version < 4)
        result = buildTreeOfStoredReports(database);
    if (result == SQLITE_OK && problem.empty())
        result = transaction.commit();
    if (result != SQLITE_OK)
        problem = failureReason(database, result);
    return problem;
}

} // namespace

std::string setUpConnection(sqlite3 *database, OpenMode mode)
{
    std::int64_t version = 0;
    std::string problem;
    int result = checkSchema(database, version, problem);
    bool usable = result == SQLITE_OK && problem.empty();
    if (usable && mode == OpenMode::readOnly) {
        // Readers (export, verify) go through every report in time order,
        // hopping between the index and the table: with SQLite's small
        // default cache that is a read from the file for each report.
        result = execute(database, "PRAGMA cache_size = -65536");
        if (result == SQLITE_OK && version < currentSchemaVersion)
            problem = "baza ma starszy schemat; zglos-serwer serve go uaktualni";
    } else if (usable) {
        // WAL lets export and verify read while the server writes; FULL makes
        // every commit reach the disk before it is acknowledged.
        result = execute(database, "PRAGMA journal_mode = WAL");
        if (result == SQLITE_OK)
            result = execute(database, "PRAGMA synchronous = FULL");
        if (result == SQLITE_OK)
            problem = migrate(database);
    }
    if (result != SQLITE_OK)
        problem = failureReason(database, result);
    return problem;
}

} // namespace server
