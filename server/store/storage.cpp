#include "server/store/storage.hpp"

#include "server/base/file.hpp"
#include "server/base/oserror.hpp"
#include "server/evidence/chain.hpp"
#include "server/evidence/receipt.hpp"
#include "server/store/sqlite.hpp"
#include "server/store/statement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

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
};
static_assert(std::size(migrations) == currentSchemaVersion);

} // namespace

std::string failureReason(sqlite3 *database, int result)
{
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

namespace
{

// The single integer that `sql` gives, into `value`.
int queryInteger(sqlite3 *database, const char *sql, std::int64_t &value)
{
    Statement statement(database, sql);
    int result = statement.step();
    if (result == SQLITE_ROW) {
        value = statement.integer(0);
        result = SQLITE_OK;
    }
    return result;
}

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
    if (result == SQLITE_OK && problem.empty())
        result = transaction.commit();
    if (result != SQLITE_OK)
        problem = failureReason(database, result);
    return problem;
}

// Why the file or its folder can't be used, before SQLite tries; empty when
// nothing is wrong that can be seen from outside.
// Why the database at `path` or one of SQLite's files beside it is no
// regular file; empty when each is one or is not there. Told from their
// status alone, before SQLite opens them by their names: SQLite would wait
// for ever on a FIFO without a writer, and read /dev/zero without end.
std::string checkFileTypes(const std::string &path)
{
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        std::string name = path + suffix;
        struct stat status = {};
        if (stat(name.c_str(), &status) != 0 || S_ISREG(status.st_mode) ||
            (S_ISDIR(status.st_mode) && *suffix == '\0'))
            continue;
        std::string type = describeFileType(status.st_mode & S_IFMT);
        if (*suffix == '\0')
            return "to " + type + ", nie plik bazy";
        return name + " to " + type + ", nie plik SQLite; usuń go albo podaj inną bazę";
    }
    return {};
}

std::string checkPath(const std::string &path, OpenMode mode)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path file(path);
    fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    bool isFolder = fs::is_directory(folder, error);
    if (error == std::errc::permission_denied)
        return "brak uprawnień do katalogu " + folder.string();
    if (!isFolder)
        return "katalog " + folder.string() + " nie istnieje";
    // Only serve makes a new database: another command given a wrong path
    // would otherwise fill a fresh file that the server never sees.
    if (mode != OpenMode::readWrite && !fs::exists(file, error))
        return error == std::errc::permission_denied
                   ? "brak uprawnień"
                   : "plik nie istnieje (nową bazę zakłada tylko zglos-serwer serve)";
    if (fs::is_directory(file, error))
        return "to katalog, nie plik";
    if (std::string problem = checkFileTypes(path); !problem.empty())
        return problem;
    // SQLite would make a fresh database beside a stray log and lay the
    // log's pages over it: the log is the rest of a database whose main
    // file was deleted or moved, and may hold acknowledged reports.
    if (!fs::exists(file, error) && fs::exists(path + "-wal", error))
        return "jest dziennik zapisu " + path +
               "-wal, ale nie ma pliku bazy; przywróć plik bazy albo przenieś dziennik "
               "(może zawierać przyjęte zgłoszenia)";
    return {};
}

OpenedStore openFailure(const std::string &path, const std::string &reason)
{
    return {std::nullopt, "nie można otworzyć bazy " + path + ": " + reason};
}

// SQLite's own busy timeout retries ever more rarely, at last every 100 ms,
// and so keeps missing the short gaps an import leaves between its
// transactions; this handler retries every millisecond until the
// connection's wait limit, its milliseconds carried in `limit` itself (see
// lockWaitArgument), has passed.
int waitForLock(void *limit, int attempts)
{
    thread_local std::chrono::steady_clock::time_point firstAttempt;
    auto now = std::chrono::steady_clock::now();
    if (attempts == 0)
        firstAttempt = now;
    if (now - firstAttempt >= std::chrono::milliseconds(reinterpret_cast<std::uintptr_t>(limit)))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

// The wait limit as waitForLock's argument: the number itself rather than a
// pointer to it, so that nothing has to outlive the connection or follow the
// store when it is moved.
void *lockWaitArgument(std::chrono::milliseconds limit)
{
    assert(limit.count() >= 0);
    return reinterpret_cast<void *>(std::uintptr_t(limit.count()));
}

// The file SQLite has just opened from `path`: the path's device and inode,
// confirmed by SQLite as the file it holds (it compares the inode), so that
// a file replaced between the open and the stat is not taken for it.
std::string identifyFile(sqlite3 *database, const std::string &path, DatabaseFile &file)
{
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0)
        return "plik zniknął w czasie otwierania";
    int moved = 0;
    if (sqlite3_file_control(database, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved)
        return "plik został zastąpiony w czasie otwierania";
    file = {path, {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)}, {}, {}};
    return {};
}

// The identity of the file at `path`, if there is one.
std::optional<FileIdentity> identityAt(const std::string &path)
{
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
}

// The write-ahead log and its index that a writing connection opened beside
// `file`, the log confirmed by SQLite as the one it holds. The connection
// has read the database by now, and a connection in WAL mode opens both at
// its first read and keeps them until it closes.
std::string identifyLog(sqlite3 *database, DatabaseFile &file)
{
    sqlite3_file *log = nullptr;
    int moved = 0;
    if (sqlite3_file_control(database, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr ||
        log->pMethods->xFileControl(log, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved)
        return "dziennik zapisu (-wal) zniknął lub został zastąpiony w czasie otwierania";
    file.wal = identityAt(file.path + "-wal");
    file.shm = identityAt(file.path + "-shm");
    if (!file.wal || !file.shm)
        return "dziennik zapisu (-wal) lub jego indeks (-shm) zniknął w czasie otwierania";
    return {};
}

// Empty while `path` names the file `expected`; otherwise what became of
// it, in a sentence that starts with `what` and names the path.
std::string checkIdentity(const std::string &path, const FileIdentity &expected,
                          const std::string &what, const std::string &replaced)
{
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return what + " " + path + " został usunięty";
        return "nie można sprawdzić pliku " + path + ": " + describeSystemError(errno);
    }
    if (FileIdentity{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)} != expected)
        return "pod ścieżką " + path + " jest teraz inny plik niż " + replaced;
    return {};
}

// Opens `path` into `database`, which keeps even a failed connection, so
// that SQLite's own message can still be read from it.
std::string openConnection(const std::string &path, OpenMode mode,
                           std::chrono::milliseconds lockWait, Database &database)
{
    int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE;
    if (mode == OpenMode::readOnly)
        flags |= SQLITE_OPEN_READONLY;
    else
        flags |= SQLITE_OPEN_READWRITE | (mode == OpenMode::readWrite ? SQLITE_OPEN_CREATE : 0);
    sqlite3 *raw = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    database.reset(raw);
    if (result != SQLITE_OK)
        return failureReason(raw, result);
    // SQLite quietly opens a write-protected file for reading only.
    if (mode != OpenMode::readOnly && sqlite3_db_readonly(raw, "main") == 1)
        return "brak uprawnień do zapisu";
    sqlite3_busy_handler(raw, waitForLock, lockWaitArgument(lockWait));
    return {};
}

// Checks the schema of a database just opened and readies the connection
// for its use; empty, or why the database can't be used.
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

// The chain's end as the open write transaction sees it: another process
// (import-sms beside serve) may have extended it since this one's last
// commit, so it is read anew in every transaction.
struct ChainTail {
    std::string keyIdentifier; // empty when the database has no chain
    std::string link;          // the last link, or the chain's first value
};

} // namespace

// The statements every write runs to extend the chain, prepared once a
// connection: preparing them again at each commit cost more than running
// them.
struct ChainStatements {
    explicit ChainStatements(sqlite3 *database)
        : tail(database, "SELECT key_id, (SELECT link FROM report_links "
                         "ORDER BY number DESC LIMIT 1) FROM chain_key"),
          insert(database, "INSERT INTO report_links (number, link, signature) VALUES (?, ?, ?)")
    {
    }

    // SQLITE_OK once both are prepared.
    int prepared() const
    {
        return tail.prepared() != SQLITE_OK ? tail.prepared() : insert.prepared();
    }

    Statement tail;
    Statement insert;
};

namespace
{

int readChainTail(ChainStatements &statements, ChainTail &tail)
{
    tail = {};
    Statement &select = statements.tail;
    int result = select.step();
    if (result == SQLITE_ROW) {
        tail.keyIdentifier = select.text(0);
        tail.link = select.isNull(1) ? firstLink(tail.keyIdentifier) : select.text(1);
    }
    select.reset();
    return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
}

// Extends the chain, within one write transaction, by each report stored
// in it, and signs the report's receipt when it has the chain's key.
class ChainWriter
{
public:
    // `key` may be null; it signs only when `keyIdentifier` names it.
    ChainWriter(ChainStatements &statements, const KeyHandle &key, std::string_view keyIdentifier)
        : insert_(statements.insert), key_(key), keyIdentifier_(keyIdentifier)
    {
        result_ = readChainTail(statements, tail_);
    }

    // SQLITE_OK when ready.
    int ready() const { return result_; }

    // Links the report just stored as `number`; `code` gets its receipt's
    // code when signed, else is emptied.
    int link(std::int64_t number, const NewReport &report, std::string &code)
    {
        code.clear();
        if (tail_.keyIdentifier.empty())
            return SQLITE_OK;
        ReceiptFacts facts{number, report.received, std::string(channelName(report.channel)),
                           report.sha256};
        std::string signature;
        if (key_ && tail_.keyIdentifier == keyIdentifier_) {
            signature = signReceipt(key_, facts);
            if (signature.empty())
                return SQLITE_ERROR;
        }
        std::string next = nextLink(tail_.keyIdentifier, tail_.link, facts);
        insert_.bind(1, number);
        insert_.bind(2, next);
        if (signature.empty())
            insert_.bindNull(3);
        else
            insert_.bindBlob(3, signature);
        int result = insert_.step();
        insert_.reset();
        if (result != SQLITE_DONE)
            return result;
        tail_.link = std::move(next);
        if (!signature.empty())
            code = receiptCode(facts, signature);
        return SQLITE_OK;
    }

private:
    Statement &insert_;
    const KeyHandle &key_;
    std::string_view keyIdentifier_;
    ChainTail tail_;
    int result_ = SQLITE_OK;
};

// Stores `reports` within the open transaction, appending each one's number
// to `numbers` and its receipt's code (or an empty one) to `codes`;
// SQLITE_OK or why it failed.
int insertReports(sqlite3 *database, ChainWriter &chain, std::span<const NewReport> reports,
                  std::vector<std::int64_t> &numbers, std::vector<std::string> &codes)
{
    Statement insert(database, "INSERT INTO reports (sha256, received_us, client_address, "
                               "channel) VALUES (?, ?, ?, ?)");
    int result = insert.prepared();
    for (auto report = reports.begin(); result == SQLITE_OK && report != reports.end(); ++report) {
        insert.bind(1, report->sha256);
        insert.bind(2, report->received);
        insert.bind(3, report->clientAddress);
        insert.bind(4, channelName(report->channel));
        result = insert.step();
        if (result == SQLITE_DONE) {
            std::int64_t number = sqlite3_last_insert_rowid(database);
            result = insert.reset();
            std::string code;
            if (result == SQLITE_OK)
                result = chain.link(number, *report, code);
            numbers.push_back(number);
            codes.push_back(std::move(code));
        }
    }
    return result;
}

ReadResult readReportsOrdered(sqlite3 *database, const char *sql)
{
    ReadResult read;
    // Room for every report at once: numbers are never reused or deleted.
    std::int64_t last = 0;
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
    if (result != SQLITE_DONE)
        read = {{}, failureReason(database, result)};
    return read;
}

// isReportedEarlier, in SQL.
constexpr char reportsInTimeOrder[] = "SELECT number, sha256, received_us, client_address, channel "
                                      "FROM reports ORDER BY received_us, number";

// "report", "not_report", "cut_short" or "wrong_length", as stored.
std::string_view smsReadingName(SmsReading reading)
{
    switch (reading) {
    case SmsReading::report:
        return "report";
    case SmsReading::cutShort:
        return "cut_short";
    case SmsReading::wrongLength:
        return "wrong_length";
    case SmsReading::notReport:
        break;
    }
    return "not_report";
}

// The longest an import keeps the write lock in one transaction: a report
// that reaches the server meanwhile waits that long, and a commit, at most.
constexpr auto importTransactionTime = std::chrono::milliseconds(100);
// The pause after each of its commits: several times the millisecond in
// which a waiting writer (waitForLock) tries again, so that it gets in.
constexpr auto importPause = std::chrono::milliseconds(5);

struct SmsStatements {
    explicit SmsStatements(sqlite3 *database)
        : known(database, "SELECT 1 FROM sms_messages WHERE sender = ? AND text = ? "
                          "AND received_us BETWEEN ? AND ? LIMIT 1"),
          insertReport(database, "INSERT INTO reports (sha256, received_us, client_address, "
                                 "channel) VALUES (?, ?, ?, 'sms')"),
          insertMessage(database, "INSERT INTO sms_messages (sender, received_us, text, source, "
                                  "reading, stated_time, report_number) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?)")
    {
    }

    // SQLITE_OK once all three are prepared.
    int prepared() const
    {
        for (const Statement *statement : {&known, &insertReport, &insertMessage}) {
            if (statement->prepared() != SQLITE_OK)
                return statement->prepared();
        }
        return SQLITE_OK;
    }

    Statement known;
    Statement insertReport;
    Statement insertMessage;
};

// Stores `message` with its report, unless the same message was stored
// before (sameSmsWindow); `added` tells which, and `reportNumber` is the new
// report's.
int storeSmsMessage(sqlite3 *database, SmsStatements &statements, ChainWriter &chain,
                    const SmsMessage &message, bool &added, std::int64_t &reportNumber)
{
    Statement &known = statements.known;
    known.bind(1, message.sender);
    known.bind(2, message.text);
    known.bind(3, message.received - sameSmsWindow);
    known.bind(4, message.received + sameSmsWindow);
    int result = known.step();
    known.reset();
    added = result == SQLITE_DONE;
    reportNumber = 0;
    bool isReport = message.reading == SmsReading::report;
    if (added && isReport) {
        Statement &insert = statements.insertReport;
        insert.bind(1, message.sha256);
        insert.bind(2, message.received);
        insert.bind(3, message.sender);
        result = insert.step();
        insert.reset();
        if (result == SQLITE_DONE) {
            reportNumber = sqlite3_last_insert_rowid(database);
            // An SMS report's receipt is never shown to anyone: its code is
            // not kept, the signature in its link row is.
            std::string code;
            NewReport report{message.sha256, message.received, message.sender, Channel::sms};
            if (int linked = chain.link(reportNumber, report, code); linked != SQLITE_OK)
                result = linked;
        }
    }
    if (added && result == SQLITE_DONE) {
        Statement &insert = statements.insertMessage;
        insert.bind(1, message.sender);
        insert.bind(2, message.received);
        insert.bind(3, message.text);
        insert.bind(4, message.source);
        insert.bind(5, smsReadingName(message.reading));
        if (isReport) {
            insert.bind(6, message.statedTime);
            insert.bind(7, reportNumber);
        } else {
            insert.bindNull(6);
            insert.bindNull(7);
        }
        result = insert.step();
        insert.reset();
    }
    return result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
}

// Stores `messages` within the open transaction, one entry of `stored` a
// message, until they run out or `enough` says the transaction has taken
// long enough; how many were handled, and SQLITE_OK or why it failed in
// `result`.
template <class Enough>
std::size_t insertSmsMessages(sqlite3 *database, SmsStatements &statements, ChainWriter &chain,
                              std::span<const SmsMessage> messages, SmsStoreResult &stored,
                              int &result, Enough enough)
{
    std::size_t handled = 0;
    for (; result == SQLITE_OK && handled < messages.size(); ++handled) {
        if (handled > 0 && enough())
            break;
        bool isNew = false;
        std::int64_t reportNumber = 0;
        result =
            storeSmsMessage(database, statements, chain, messages[handled], isNew, reportNumber);
        if (result == SQLITE_OK) {
            stored.added.push_back(isNew);
            stored.reportNumbers.push_back(reportNumber);
        }
    }
    return handled;
}

// Stores messages from the start of `messages` in one transaction until
// they run out or the transaction has taken importTransactionTime; appends
// to `stored` only once the commit succeeded. How many were handled, or the
// failure's reason in `error`.
std::size_t storeSmsTransaction(sqlite3 *database, SmsStatements &statements,
                                ChainStatements &chainStatements, const KeyHandle &key,
                                std::string_view keyIdentifier,
                                std::span<const SmsMessage> messages, SmsStoreResult &stored,
                                std::string &error)
{
    Transaction transaction(database, Transaction::writing);
    int result = transaction.began();
    auto started = std::chrono::steady_clock::now();
    SmsStoreResult committed;
    std::optional<ChainWriter> chain;
    if (result == SQLITE_OK) {
        chain.emplace(chainStatements, key, keyIdentifier);
        result = chain->ready();
    }
    std::size_t handled = 0;
    if (result == SQLITE_OK)
        handled = insertSmsMessages(database, statements, *chain, messages, committed, result, [&] {
            return std::chrono::steady_clock::now() - started >= importTransactionTime;
        });
    if (result == SQLITE_OK)
        result = transaction.commit();
    if (result != SQLITE_OK) {
        error = failureReason(database, result);
        return 0;
    }
    stored.added.insert(stored.added.end(), committed.added.begin(), committed.added.end());
    stored.reportNumbers.insert(stored.reportNumbers.end(), committed.reportNumbers.begin(),
                                committed.reportNumbers.end());
    return handled;
}

SmsReadResult readSmsMessagesOf(sqlite3 *database)
{
    SmsReadResult read;
    Statement select(database, "SELECT sender, received_us, text, source, reading, "
                               "coalesce(stated_time, 0), coalesce(report_number, 0), "
                               "coalesce((SELECT sha256 FROM reports WHERE number = "
                               "report_number), '') FROM sms_messages ORDER BY received_us, id");
    int result = select.step();
    for (; result == SQLITE_ROW; result = select.step()) {
        StoredSmsMessage stored;
        stored.message.sender = select.text(0);
        stored.message.received = select.integer(1);
        stored.message.text = select.text(2);
        stored.message.source = select.text(3);
        std::string reading = select.text(4);
        for (SmsReading candidate : {SmsReading::report, SmsReading::notReport,
                                     SmsReading::cutShort, SmsReading::wrongLength}) {
            if (reading == smsReadingName(candidate))
                stored.message.reading = candidate;
        }
        stored.message.statedTime = select.integer(5);
        stored.reportNumber = select.integer(6);
        stored.message.sha256 = select.text(7);
        read.messages.push_back(std::move(stored));
    }
    if (result != SQLITE_DONE)
        read = {{}, failureReason(database, result)};
    return read;
}

} // namespace

void DatabaseCloser::operator()(sqlite3 *database) const
{
    sqlite3_close_v2(database);
}

std::string_view channelName(Channel channel)
{
    return channel == Channel::sms ? "sms" : "https";
}

sqlite3 *connectionOf(ReportStore &store)
{
    return store.database_.get();
}

ReportStore::ReportStore(Database database, DatabaseFile file)
    : database_(std::move(database)), file_(std::move(file))
{
}

ReportStore::ReportStore(ReportStore &&) noexcept = default;
ReportStore &ReportStore::operator=(ReportStore &&) noexcept = default;
ReportStore::~ReportStore() = default;

OpenedStore ReportStore::open(const std::string &path, OpenMode mode,
                              std::chrono::milliseconds lockWait)
{
    Database database;
    DatabaseFile file;
    std::string problem = checkPath(path, mode);
    if (problem.empty())
        problem = openConnection(path, mode, lockWait, database);
    if (problem.empty())
        problem = identifyFile(database.get(), path, file);
    if (problem.empty())
        problem = setUpConnection(database.get(), mode);
    if (problem.empty() && mode != OpenMode::readOnly)
        problem = identifyLog(database.get(), file);
    if (!problem.empty())
        return openFailure(path, problem);
    return {ReportStore(std::move(database), std::move(file)), {}};
}

std::string ReportStore::checkFile() const
{
    std::string problem = checkIdentity(file_.path, file_.main, "plik bazy", "otwarta baza");
    if (problem.empty() && file_.wal)
        problem = checkIdentity(file_.path + "-wal", *file_.wal, "dziennik zapisu bazy",
                                "dziennik zapisu otwartej bazy");
    if (problem.empty() && file_.shm)
        problem = checkIdentity(file_.path + "-shm", *file_.shm, "indeks dziennika bazy",
                                "indeks dziennika otwartej bazy");
    return problem;
}

std::string ReportStore::checkIntegrity()
{
    // Ten findings are enough to tell a damaged file; all of them would be
    // a line for every row of a lost table.
    constexpr int maxFindings = 10;
    sqlite3 *database = database_.get();
    std::string pragma = "PRAGMA integrity_check(" + std::to_string(maxFindings) + ")";
    Statement check(database, pragma.c_str());
    std::vector<std::string> findings;
    int result = check.step();
    for (; result == SQLITE_ROW; result = check.step())
        findings.push_back(check.text(0));
    // A page too damaged to walk ends the check itself with SQLITE_CORRUPT.
    if (result != SQLITE_DONE)
        return "test przerwał się: " + failureReason(database, result);
    if (findings.size() == 1 && findings[0] == "ok")
        return {};
    std::string said;
    for (const std::string &finding : findings)
        said += (said.empty() ? "" : "; ") + finding;
    return "test znajduje: " + said;
}

LogSave ReportStore::saveLog()
{
    if (identityAt(file_.path) != file_.main)
        return {};
    // TRUNCATE also marks the log empty in its index, so that a connection
    // opened later (export, the status page) reads the main file alone and
    // never the frames of a log it can no longer reach. It is only safe in
    // the index all connections share: with the -shm replaced, another
    // process may be writing into the log at the path, which TRUNCATE would
    // empty; FULL only copies.
    int mode = file_.shm && identityAt(file_.path + "-shm") == file_.shm
                   ? SQLITE_CHECKPOINT_TRUNCATE
                   : SQLITE_CHECKPOINT_FULL;
    sqlite3 *database = database_.get();
    int logFrames = -1;
    int copiedFrames = -1;
    int result = sqlite3_wal_checkpoint_v2(database, "main", mode, &logFrames, &copiedFrames);
    if (result != SQLITE_OK)
        return {false, failureReason(database, result)};
    if (copiedFrames < logFrames)
        return {false, "czytelnicy trzymają starszy stan bazy"};
    return {true, {}};
}

bool ReportStore::mainFileInPlace() const
{
    return identityAt(file_.path) == file_.main;
}

namespace
{

// A path beside `path` for its rescued copy made at `now`, taken by no file:
// "<path>.uratowana-2026-12-19T164700Z", with "-2" and on after it when one
// was made in the same second.
std::string freeRescuePath(const std::string &path, UnixMicros now)
{
    std::string time = formatUtcSecond(now); // "2026-12-19 16:47:00"
    std::erase(time, ':');
    std::replace(time.begin(), time.end(), ' ', 'T');
    std::string base = path + ".uratowana-" + time + "Z";
    std::string candidate = base;
    for (int another = 2; identityAt(candidate) || identityAt(candidate + "-journal"); ++another)
        candidate = base + "-" + std::to_string(another);
    return candidate;
}

// Copies every page of `source` into the new database at `path`, in one
// transaction of the copy's; empty, or why not.
std::string copyPages(sqlite3 *source, const std::string &path)
{
    sqlite3 *raw = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
    Database copy(raw);
    if (result != SQLITE_OK)
        return failureReason(raw, result);
    sqlite3_backup *backup = sqlite3_backup_init(copy.get(), "main", source, "main");
    if (backup == nullptr)
        return failureReason(copy.get(), sqlite3_extended_errcode(copy.get()));
    int stepped = sqlite3_backup_step(backup, -1);
    result = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE)
        return failureReason(copy.get(), stepped);
    if (result != SQLITE_OK)
        return failureReason(copy.get(), result);
    return {};
}

} // namespace

RescuedCopy ReportStore::rescueCopy(UnixMicros now)
{
    std::string path = freeRescuePath(file_.path, now);
    std::string error = copyPages(database_.get(), path);
    if (error.empty())
        error = flushFileAndFolder(path);
    if (!error.empty()) {
        // A part of a copy must not pass for the database.
        ::unlink(path.c_str());
        ::unlink((path + "-journal").c_str());
        return {{}, error};
    }
    return {path, {}};
}

DiskFigures ReportStore::diskFigures() const
{
    namespace fs = std::filesystem;
    DiskFigures facts;
    std::error_code error;
    if (std::uintmax_t size = fs::file_size(file_.path, error); !error)
        facts.databaseBytes = size;
    if (std::uintmax_t size = fs::file_size(file_.path + "-wal", error); !error)
        facts.walBytes = size;
    fs::path folder =
        fs::path(file_.path).has_parent_path() ? fs::path(file_.path).parent_path() : ".";
    if (fs::space_info space = fs::space(folder, error); !error) {
        facts.freeBytes = space.available;
        facts.sizeBytes = space.capacity;
    }
    return facts;
}

AppendResult ReportStore::appendReports(std::span<const NewReport> reports)
{
    AppendResult appended;
    if (reports.empty())
        return appended;
    sqlite3 *database = database_.get();
    Transaction transaction(database, Transaction::writing);
    int result = transaction.began();
    ChainStatements *chainStatements = nullptr;
    if (result == SQLITE_OK)
        result = preparedChainStatements(chainStatements);
    std::optional<ChainWriter> chain;
    if (result == SQLITE_OK) {
        chain.emplace(*chainStatements, receiptKey_, receiptKeyId_);
        result = chain->ready();
    }
    std::vector<std::string> codes;
    if (result == SQLITE_OK)
        result = insertReports(database, *chain, reports, appended.numbers, codes);
    if (result == SQLITE_OK)
        result = transaction.commit();
    if (result != SQLITE_OK)
        appended = {{}, failureReason(database, result)};
    return appended;
}

BatchResult ReportStore::commit(const WriteBatch &batch)
{
    BatchResult committed;
    sqlite3 *database = database_.get();
    SmsStatements statements(database);
    Transaction transaction(database, Transaction::writing);
    int result = transaction.began();
    ChainStatements *chainStatements = nullptr;
    if (result == SQLITE_OK)
        result = preparedChainStatements(chainStatements);
    std::optional<ChainWriter> chain;
    if (result == SQLITE_OK) {
        chain.emplace(*chainStatements, receiptKey_, receiptKeyId_);
        result = chain->ready();
    }
    if (result == SQLITE_OK)
        result = insertReports(database, *chain, batch.reports, committed.reportNumbers,
                               committed.receiptCodes);
    if (result == SQLITE_OK && !batch.smsMessages.empty()) {
        result = statements.prepared();
        insertSmsMessages(database, statements, *chain, batch.smsMessages, committed.sms, result,
                          [] { return false; });
    }
    if (result == SQLITE_OK)
        result = transaction.commit();
    if (result != SQLITE_OK)
        committed = {{}, {}, {}, failureReason(database, result)};
    return committed;
}

SmsStoreResult ReportStore::storeSmsMessages(std::span<const SmsMessage> messages)
{
    sqlite3 *database = database_.get();
    SmsStoreResult stored;
    SmsStatements statements(database);
    ChainStatements *chainStatements = nullptr;
    int result = statements.prepared();
    if (result == SQLITE_OK)
        result = preparedChainStatements(chainStatements);
    if (result != SQLITE_OK) {
        stored.error = failureReason(database, result);
        return stored;
    }
    std::size_t done = 0;
    while (done < messages.size()) {
        if (done > 0)
            std::this_thread::sleep_for(importPause);
        done += storeSmsTransaction(database, statements, *chainStatements, receiptKey_,
                                    receiptKeyId_, messages.subspan(done), stored, stored.error);
        if (!stored.error.empty())
            break;
    }
    return stored;
}

ReadResult ReportStore::readReports()
{
    return readReportsOrdered(database_.get(), reportsInTimeOrder);
}

ReadResult ReportStore::readReportsByNumber()
{
    return readReportsOrdered(database_.get(),
                              "SELECT number, sha256, received_us, client_address, channel "
                              "FROM reports ORDER BY number");
}

SmsReadResult ReportStore::readSmsMessages()
{
    return readSmsMessagesOf(database_.get());
}

ExportRead ReportStore::readForExport()
{
    sqlite3 *database = database_.get();
    ExportRead read;
    // A deferred transaction takes its snapshot at its first read.
    Transaction transaction(database, Transaction::reading);
    if (int result = transaction.began(); result != SQLITE_OK) {
        read.error = failureReason(database, result);
        return read;
    }
    ReadResult reports = readReportsOrdered(database, reportsInTimeOrder);
    SmsReadResult messages = readSmsMessagesOf(database);
    read.error = !reports.error.empty() ? reports.error : messages.error;
    if (read.error.empty()) {
        read.reports = std::move(reports.reports);
        read.messages = std::move(messages.messages);
    }
    return read;
}

namespace
{

// The reports stored so far, in number order, as the chain signs them.
int readChainFacts(sqlite3 *database, std::vector<ReceiptFacts> &facts)
{
    Statement select(database,
                     "SELECT number, received_us, channel, sha256 FROM reports ORDER BY number");
    int result = select.step();
    for (; result == SQLITE_ROW; result = select.step())
        facts.push_back({select.integer(0), select.integer(1), select.text(2), select.text(3)});
    return result == SQLITE_DONE ? SQLITE_OK : result;
}

// Links `facts`, the reports stored before the chain, from the chain's
// first value; no signatures, as none of them was signed when stored.
int linkStoredReports(sqlite3 *database, std::string_view keyIdentifier,
                      std::span<const ReceiptFacts> facts)
{
    std::vector<std::string> links = extendChain(keyIdentifier, firstLink(keyIdentifier), facts);
    Statement insert(database, "INSERT INTO report_links (number, link) VALUES (?, ?)");
    int result = insert.prepared();
    for (std::size_t i = 0; result == SQLITE_OK && i < facts.size(); ++i) {
        insert.bind(1, facts[i].number);
        insert.bind(2, links[i]);
        result = insert.step();
        if (result == SQLITE_DONE)
            result = insert.reset();
    }
    return result;
}

std::string otherKeyProblem(std::string_view stored, std::string_view given)
{
    return "baza ma łańcuch zgłoszeń klucza " + std::string(stored) + " (odcisk " +
           keyFingerprint(stored) + "), a --receipt-key to klucz " + std::string(given) +
           " (odcisk " + keyFingerprint(given) +
           "); podpisywanie innym kluczem zerwałoby łańcuch, który mógł już zostać "
           "opublikowany: podaj klucz, z którym baza działała";
}

} // namespace

int ReportStore::preparedChainStatements(ChainStatements *&statements)
{
    if (!chainStatements_) {
        auto prepared = std::make_unique<ChainStatements>(database_.get());
        if (int result = prepared->prepared(); result != SQLITE_OK)
            return result; // tried again at the next write
        chainStatements_ = std::move(prepared);
    }
    statements = chainStatements_.get();
    return SQLITE_OK;
}

ChainStart ReportStore::startChain(KeyHandle key)
{
    sqlite3 *database = database_.get();
    std::string identifier = keyIdentifier(key);
    ChainStart start;
    Transaction transaction(database, Transaction::writing);
    int result = transaction.began();
    ChainStatements *statements = nullptr;
    if (result == SQLITE_OK)
        result = preparedChainStatements(statements);
    ChainTail tail;
    if (result == SQLITE_OK)
        result = readChainTail(*statements, tail);
    if (result == SQLITE_OK && !tail.keyIdentifier.empty() && tail.keyIdentifier != identifier)
        return {false, 0, otherKeyProblem(tail.keyIdentifier, identifier)};
    if (result == SQLITE_OK && tail.keyIdentifier.empty()) {
        Statement insert(database, "INSERT INTO chain_key (key_id, started_us) VALUES (?, ?)");
        insert.bind(1, identifier);
        insert.bind(2, currentUnixMicros());
        result = insert.step();
        result = result == SQLITE_DONE ? SQLITE_OK : result;
        std::vector<ReceiptFacts> facts;
        if (result == SQLITE_OK)
            result = readChainFacts(database, facts);
        if (result == SQLITE_OK)
            result = linkStoredReports(database, identifier, facts);
        start = {true, std::int64_t(facts.size()), {}};
    }
    if (result == SQLITE_OK)
        result = transaction.commit();
    if (result != SQLITE_OK)
        return {false, 0, failureReason(database, result)};
    receiptKey_ = std::move(key);
    receiptKeyId_ = std::move(identifier);
    return start;
}

ChainKeyRead ReportStore::readChainKey()
{
    sqlite3 *database = database_.get();
    ChainKeyRead read;
    Statement key(database, "SELECT key_id FROM chain_key");
    int result = key.step();
    if (result == SQLITE_ROW)
        read.keyIdentifier = key.text(0);
    else if (result != SQLITE_DONE)
        read.error = failureReason(database, result);
    return read;
}

ChainRead ReportStore::readChain()
{
    sqlite3 *database = database_.get();
    ChainRead read;
    Transaction transaction(database, Transaction::reading);
    int result = transaction.began();
    if (result == SQLITE_OK) {
        Statement key(database, "SELECT key_id FROM chain_key");
        result = key.step();
        if (result == SQLITE_ROW)
            read.keyIdentifier = key.text(0);
        result = result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_OK : result;
    }
    if (result == SQLITE_OK)
        result = queryInteger(database,
                              "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = "
                              "'reports'), 0)",
                              read.lastNumberGiven);
    // A link whose report is gone is a row of its own: a report deleted
    // behind the server's back leaves one.
    Statement select(database,
                     "SELECT number, 1, received_us, channel, sha256, link, signature FROM reports "
                     "LEFT JOIN report_links USING (number) "
                     "UNION ALL SELECT number, 0, 0, '', '', link, signature FROM report_links "
                     "WHERE number NOT IN (SELECT number FROM reports) ORDER BY 1");
    if (result == SQLITE_OK)
        result = select.step();
    for (; result == SQLITE_ROW; result = select.step()) {
        ChainRow row;
        row.number = select.integer(0);
        if (select.integer(1) != 0)
            row.facts = ReceiptFacts{row.number, select.integer(2), select.text(3), select.text(4)};
        if (!select.isNull(5))
            row.link = select.text(5);
        if (!select.isNull(6))
            row.signature = select.text(6);
        read.rows.push_back(std::move(row));
    }
    if (result != SQLITE_DONE)
        return {{}, {}, 0, failureReason(database, result)};
    return read;
}

std::string ReportStore::probeWrite()
{
    sqlite3 *database = database_.get();
    std::int64_t version = 0;
    Transaction transaction(database, Transaction::writing);
    int result = transaction.began();
    if (result == SQLITE_OK)
        result = queryInteger(database, "PRAGMA user_version", version);
    std::string rewrite = "PRAGMA user_version = " + std::to_string(version);
    if (result == SQLITE_OK)
        result = execute(database, rewrite.c_str());
    if (result == SQLITE_OK)
        result = transaction.commit();
    return result == SQLITE_OK ? std::string() : failureReason(database, result);
}

} // namespace server
