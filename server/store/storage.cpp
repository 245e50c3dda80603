#include "server/store/storage.hpp"

#include "server/base/oserror.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

namespace server
{

namespace
{

struct StatementFinalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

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
};
static_assert(std::size(migrations) == currentSchemaVersion);

// Why a call failed, in Polish, from SQLite's primary result code.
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

// Runs `sql`, statements without results; the reason on failure.
std::string execute(sqlite3 *database, const char *sql)
{
    int result = sqlite3_exec(database, sql, nullptr, nullptr, nullptr);
    return result == SQLITE_OK ? std::string() : failureReason(database, result);
}

// Undoes the open transaction, if SQLite has not undone it already.
void rollBack(sqlite3 *database)
{
    if (!sqlite3_get_autocommit(database))
        sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
}

struct IntegerResult {
    std::int64_t value = 0;
    std::string error;
};

// The single integer that `sql` gives.
IntegerResult queryInteger(sqlite3 *database, const char *sql)
{
    sqlite3_stmt *raw = nullptr;
    int result = sqlite3_prepare_v2(database, sql, -1, &raw, nullptr);
    Statement statement(raw);
    if (result == SQLITE_OK)
        result = sqlite3_step(statement.get());
    if (result != SQLITE_ROW)
        return {0, failureReason(database, result)};
    return {sqlite3_column_int64(statement.get(), 0), {}};
}

// Checks that the database is one this program may use: its schema is not
// newer than ours and, when it has none yet, it holds no tables of another
// program's.
std::string checkSchema(sqlite3 *database, int version)
{
    if (version > currentSchemaVersion)
        return "baza ma schemat w wersji " + std::to_string(version) +
               ", nowszej niż znana temu programowi (" + std::to_string(currentSchemaVersion) +
               "); użyj nowszego zglos-serwer";
    if (version == 0) {
        IntegerResult tables =
            queryInteger(database, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
        if (!tables.error.empty())
            return tables.error;
        if (tables.value > 0)
            return "plik jest bazą SQLite, ale nie bazą zgłoszeń zglos-serwer";
    }
    return {};
}

// Brings the schema up to date in one transaction, so that a second process
// opening the same file at the same moment waits rather than migrates twice.
std::string migrate(sqlite3 *database)
{
    if (std::string error = execute(database, "BEGIN IMMEDIATE"); !error.empty())
        return error;
    IntegerResult version = queryInteger(database, "PRAGMA user_version");
    std::string error = version.error;
    if (error.empty())
        error = checkSchema(database, static_cast<int>(version.value));
    for (auto step = version.value; error.empty() && step < currentSchemaVersion; ++step) {
        error = execute(database, migrations[step]);
        std::string setVersion = "PRAGMA user_version = " + std::to_string(step + 1);
        if (error.empty())
            error = execute(database, setVersion.c_str());
    }
    if (error.empty())
        error = execute(database, "COMMIT");
    if (!error.empty())
        rollBack(database);
    return error;
}

// Why the file or its folder can't be used, before SQLite tries; empty when
// nothing is wrong that can be seen from outside.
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
    return {};
}

OpenedDatabase openFailure(const std::string &path, const std::string &reason)
{
    return {nullptr, "nie można otworzyć bazy " + path + ": " + reason, {}};
}

// How long a writer waits for another one (the server for an import, an
// import for the server) before it gives up with SQLITE_BUSY.
constexpr auto lockWaitLimit = std::chrono::seconds(5);

// SQLite's own busy timeout retries ever more rarely, at last every 100 ms,
// and so keeps missing the short gaps an import leaves between its
// transactions; this handler retries every millisecond.
int waitForLock(void *, int attempts)
{
    thread_local std::chrono::steady_clock::time_point firstAttempt;
    auto now = std::chrono::steady_clock::now();
    if (attempts == 0)
        firstAttempt = now;
    if (now - firstAttempt >= lockWaitLimit)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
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
    file = {path, std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
    return {};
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

OpenedDatabase openDatabase(const std::string &path, OpenMode mode)
{
    if (std::string reason = checkPath(path, mode); !reason.empty())
        return openFailure(path, reason);

    int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE;
    if (mode == OpenMode::readOnly)
        flags |= SQLITE_OPEN_READONLY;
    else
        flags |= SQLITE_OPEN_READWRITE | (mode == OpenMode::readWrite ? SQLITE_OPEN_CREATE : 0);
    sqlite3 *raw = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Database database(raw);
    if (result != SQLITE_OK)
        return openFailure(path, failureReason(raw, result));
    // SQLite quietly opens a write-protected file for reading only.
    if (mode != OpenMode::readOnly && sqlite3_db_readonly(raw, "main") == 1)
        return openFailure(path, "brak uprawnień do zapisu");
    sqlite3_busy_handler(raw, waitForLock, nullptr);
    DatabaseFile file;
    if (std::string error = identifyFile(raw, path, file); !error.empty())
        return openFailure(path, error);

    IntegerResult version = queryInteger(raw, "PRAGMA user_version");
    if (!version.error.empty())
        return openFailure(path, version.error);
    if (std::string error = checkSchema(raw, static_cast<int>(version.value)); !error.empty())
        return openFailure(path, error);

    if (mode == OpenMode::readOnly) {
        // Readers (export, verify) go through every report in time order,
        // hopping between the index and the table: with SQLite's small
        // default cache that is a read from the file for each report.
        if (std::string error = execute(raw, "PRAGMA cache_size = -65536"); !error.empty())
            return openFailure(path, error);
        if (version.value < currentSchemaVersion)
            return openFailure(path, "baza ma starszy schemat; zglos-serwer serve go uaktualni");
        return {std::move(database), {}, std::move(file)};
    }
    // WAL lets export and verify read while the server writes; FULL makes
    // every commit reach the disk before it is acknowledged.
    for (const char *setting : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
        if (std::string error = execute(raw, setting); !error.empty())
            return openFailure(path, error);
    }
    if (std::string error = migrate(raw); !error.empty())
        return openFailure(path, error);
    return {std::move(database), {}, std::move(file)};
}

std::string checkDatabaseFile(const DatabaseFile &file)
{
    struct stat status = {};
    if (stat(file.path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return "plik bazy " + file.path + " został usunięty";
        return "nie można sprawdzić pliku bazy " + file.path + ": " + describeSystemError(errno);
    }
    if (std::uint64_t(status.st_dev) != file.device || std::uint64_t(status.st_ino) != file.inode)
        return "pod ścieżką " + file.path + " jest teraz inny plik niż otwarta baza";
    return {};
}

AppendResult appendReports(sqlite3 *database, std::span<const NewReport> reports)
{
    AppendResult appended;
    if (reports.empty())
        return appended;
    if (std::string error = execute(database, "BEGIN IMMEDIATE"); !error.empty())
        return {{}, error};

    sqlite3_stmt *raw = nullptr;
    int result = sqlite3_prepare_v2(database,
                                    "INSERT INTO reports (sha256, received_us, client_address, "
                                    "channel) VALUES (?, ?, ?, ?)",
                                    -1, &raw, nullptr);
    Statement insert(raw);
    for (const NewReport &report : reports) {
        if (result != SQLITE_OK)
            break;
        std::string_view channel = channelName(report.channel);
        sqlite3_bind_text(raw, 1, report.sha256.data(), int(report.sha256.size()), SQLITE_STATIC);
        sqlite3_bind_int64(raw, 2, report.received);
        sqlite3_bind_text(raw, 3, report.clientAddress.data(), int(report.clientAddress.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(raw, 4, channel.data(), int(channel.size()), SQLITE_STATIC);
        result = sqlite3_step(raw);
        if (result == SQLITE_DONE) {
            appended.numbers.push_back(sqlite3_last_insert_rowid(database));
            result = sqlite3_reset(raw);
        }
    }
    if (result == SQLITE_OK)
        result = sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        std::string reason = failureReason(database, result);
        rollBack(database);
        return {{}, reason};
    }
    return appended;
}

namespace
{

// A text column whole, by its length: a text may hold a NUL byte, and
// stopping at the first one would quietly cut it short.
std::string columnText(sqlite3_stmt *statement, int column)
{
    auto bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    if (bytes == nullptr)
        return {};
    return std::string(bytes, std::size_t(sqlite3_column_bytes(statement, column)));
}

ReadResult readReportsOrdered(sqlite3 *database, const char *sql)
{
    sqlite3_stmt *raw = nullptr;
    int result = sqlite3_prepare_v2(database, sql, -1, &raw, nullptr);
    Statement select(raw);
    ReadResult read;
    // Room for every report at once: numbers are never reused or deleted.
    if (IntegerResult last = queryInteger(database, "SELECT coalesce(max(number), 0) FROM reports");
        last.error.empty())
        read.reports.reserve(std::size_t(last.value));
    while (result == SQLITE_OK || result == SQLITE_ROW) {
        result = sqlite3_step(raw);
        if (result != SQLITE_ROW)
            break;
        auto text = [&](int column) { return columnText(raw, column); };
        StoredReport stored;
        stored.number = sqlite3_column_int64(raw, 0);
        stored.report.sha256 = text(1);
        stored.report.received = sqlite3_column_int64(raw, 2);
        stored.report.clientAddress = text(3);
        stored.report.channel = text(4) == "sms" ? Channel::sms : Channel::https;
        read.reports.push_back(std::move(stored));
    }
    if (result != SQLITE_DONE)
        return {{}, failureReason(database, result)};
    return read;
}

} // namespace

ReadResult readReports(sqlite3 *database)
{
    return readReportsOrdered(database,
                              "SELECT number, sha256, received_us, client_address, channel "
                              "FROM reports ORDER BY received_us, number");
}

ReadResult readReportsByNumber(sqlite3 *database)
{
    return readReportsOrdered(database,
                              "SELECT number, sha256, received_us, client_address, channel "
                              "FROM reports ORDER BY number");
}

namespace
{

// Binds `text` to parameter `index` of `statement`; the text must outlive the step.
void bindText(sqlite3_stmt *statement, int index, std::string_view text)
{
    sqlite3_bind_text(statement, index, text.data(), int(text.size()), SQLITE_STATIC);
}

Statement prepare(sqlite3 *database, const char *sql, int &result)
{
    sqlite3_stmt *raw = nullptr;
    result = sqlite3_prepare_v2(database, sql, -1, &raw, nullptr);
    return Statement(raw);
}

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

// Stores one message not stored before, and its report; SQLITE_DONE on success.
int storeNewSmsMessage(sqlite3 *database, const SmsMessage &message, sqlite3_stmt *insertReport,
                       sqlite3_stmt *insertMessage, std::int64_t &reportNumber)
{
    reportNumber = 0;
    int result = SQLITE_DONE;
    if (message.reading == SmsReading::report) {
        bindText(insertReport, 1, message.sha256);
        sqlite3_bind_int64(insertReport, 2, message.received);
        bindText(insertReport, 3, message.sender);
        result = sqlite3_step(insertReport);
        sqlite3_reset(insertReport);
        if (result != SQLITE_DONE)
            return result;
        reportNumber = sqlite3_last_insert_rowid(database);
    }
    std::string_view reading = smsReadingName(message.reading);
    bindText(insertMessage, 1, message.sender);
    sqlite3_bind_int64(insertMessage, 2, message.received);
    bindText(insertMessage, 3, message.text);
    bindText(insertMessage, 4, message.source);
    bindText(insertMessage, 5, reading);
    if (message.reading == SmsReading::report) {
        sqlite3_bind_int64(insertMessage, 6, message.statedTime);
        sqlite3_bind_int64(insertMessage, 7, reportNumber);
    } else {
        sqlite3_bind_null(insertMessage, 6);
        sqlite3_bind_null(insertMessage, 7);
    }
    result = sqlite3_step(insertMessage);
    sqlite3_reset(insertMessage);
    return result;
}

} // namespace

namespace
{

// The longest an import keeps the write lock in one transaction: a report
// that reaches the server meanwhile waits that long, and a commit, at most.
constexpr auto importTransactionTime = std::chrono::milliseconds(100);
// The pause after each of its commits: several times the millisecond in
// which a waiting writer (waitForLock) tries again, so that it gets in.
constexpr auto importPause = std::chrono::milliseconds(5);

struct SmsStatements {
    Statement known;
    Statement insertReport;
    Statement insertMessage;
};

SmsStatements prepareSmsStatements(sqlite3 *database, int &result)
{
    SmsStatements statements;
    statements.known = prepare(database,
                               "SELECT 1 FROM sms_messages WHERE sender = ? AND received_us = ? "
                               "AND text = ?",
                               result);
    if (result == SQLITE_OK)
        statements.insertReport =
            prepare(database,
                    "INSERT INTO reports (sha256, received_us, client_address, channel) "
                    "VALUES (?, ?, ?, 'sms')",
                    result);
    if (result == SQLITE_OK)
        statements.insertMessage =
            prepare(database,
                    "INSERT INTO sms_messages (sender, received_us, text, source, reading, "
                    "stated_time, report_number) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    result);
    return statements;
}

// Stores messages from the start of `messages` in one transaction until
// they run out or the transaction has taken importTransactionTime; appends
// to `stored` only once the commit succeeded. How many were handled, or the
// failure's reason in `error`.
std::size_t storeSmsTransaction(sqlite3 *database, SmsStatements &statements,
                                std::span<const SmsMessage> messages, SmsStoreResult &stored,
                                std::string &error)
{
    if (error = execute(database, "BEGIN IMMEDIATE"); !error.empty())
        return 0;
    auto started = std::chrono::steady_clock::now();
    std::vector<bool> added;
    std::vector<std::int64_t> reportNumbers;
    int result = SQLITE_OK;
    std::size_t handled = 0;
    for (; handled < messages.size() && result == SQLITE_OK; ++handled) {
        if (handled > 0 && std::chrono::steady_clock::now() - started >= importTransactionTime)
            break;
        const SmsMessage &message = messages[handled];
        sqlite3_stmt *known = statements.known.get();
        bindText(known, 1, message.sender);
        sqlite3_bind_int64(known, 2, message.received);
        bindText(known, 3, message.text);
        result = sqlite3_step(known);
        sqlite3_reset(known);
        if (result == SQLITE_ROW) {
            added.push_back(false);
            reportNumbers.push_back(0);
            result = SQLITE_OK;
            continue;
        }
        if (result != SQLITE_DONE)
            break;
        std::int64_t reportNumber = 0;
        result = storeNewSmsMessage(database, message, statements.insertReport.get(),
                                    statements.insertMessage.get(), reportNumber);
        if (result == SQLITE_DONE) {
            added.push_back(true);
            reportNumbers.push_back(reportNumber);
            result = SQLITE_OK;
        }
    }
    if (result == SQLITE_OK)
        result = sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        error = failureReason(database, result);
        rollBack(database);
        return 0;
    }
    stored.added.insert(stored.added.end(), added.begin(), added.end());
    stored.reportNumbers.insert(stored.reportNumbers.end(), reportNumbers.begin(),
                                reportNumbers.end());
    return handled;
}

} // namespace

SmsStoreResult storeSmsMessages(sqlite3 *database, std::span<const SmsMessage> messages)
{
    SmsStoreResult stored;
    int result = SQLITE_OK;
    SmsStatements statements = prepareSmsStatements(database, result);
    if (result != SQLITE_OK) {
        stored.error = failureReason(database, result);
        return stored;
    }
    std::size_t done = 0;
    while (done < messages.size()) {
        if (done > 0)
            std::this_thread::sleep_for(importPause);
        done +=
            storeSmsTransaction(database, statements, messages.subspan(done), stored, stored.error);
        if (!stored.error.empty())
            break;
    }
    return stored;
}

SmsReadResult readSmsMessages(sqlite3 *database)
{
    int result = SQLITE_OK;
    Statement select = prepare(database,
                               "SELECT sender, received_us, text, source, reading, "
                               "coalesce(stated_time, 0), coalesce(report_number, 0), "
                               "coalesce((SELECT sha256 FROM reports WHERE number = "
                               "report_number), '') FROM sms_messages ORDER BY received_us, id",
                               result);
    SmsReadResult read;
    while (result == SQLITE_OK || result == SQLITE_ROW) {
        result = sqlite3_step(select.get());
        if (result != SQLITE_ROW)
            break;
        sqlite3_stmt *row = select.get();
        auto text = [&](int column) { return columnText(row, column); };
        StoredSmsMessage stored;
        stored.message.sender = text(0);
        stored.message.received = sqlite3_column_int64(row, 1);
        stored.message.text = text(2);
        stored.message.source = text(3);
        std::string reading = text(4);
        for (SmsReading candidate : {SmsReading::report, SmsReading::notReport,
                                     SmsReading::cutShort, SmsReading::wrongLength}) {
            if (reading == smsReadingName(candidate))
                stored.message.reading = candidate;
        }
        stored.message.statedTime = sqlite3_column_int64(row, 5);
        stored.reportNumber = sqlite3_column_int64(row, 6);
        stored.message.sha256 = text(7);
        read.messages.push_back(std::move(stored));
    }
    if (result != SQLITE_DONE)
        return {{}, failureReason(database, result)};
    return read;
}

std::string beginReading(sqlite3 *database)
{
    // A deferred transaction takes its snapshot at its first read.
    std::string error = execute(database, "BEGIN");
    if (error.empty())
        error = queryInteger(database, "SELECT count(*) FROM reports").error;
    return error;
}

void endReading(sqlite3 *database)
{
    rollBack(database);
}

} // namespace server
