#include "server/store/storage.hpp"

#include "server/base/cpus.hpp"
#include "server/base/file.hpp"
#include "server/base/workpool.hpp"
#include "server/store/chainrows.hpp"
#include "server/store/checkpointrows.hpp"
#include "server/store/filewatch.hpp"
#include "server/store/reportrows.hpp"
#include "server/store/schema.hpp"
#include "server/store/smsrows.hpp"
#include "server/store/sqlite.hpp"
#include "server/store/statement.hpp"
#include "server/store/treerows.hpp"

#include <cassert>
#include <sys/stat.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

namespace server
{

namespace
{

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

} // namespace

// The most threads that sign a write's receipts, the writer's included:
// enough to sign a large batch in a few per cent of its commit.
constexpr unsigned maxSigningThreads = 8;

// The statements every write runs, prepared once a connection: preparing
// them again at each commit cost more than running them.
struct WriteStatements {
    explicit WriteStatements(sqlite3 *database) : chain(database), reports(database), sms(database)
    {
    }

    // SQLITE_OK once all are prepared.
    int prepared() const
    {
        for (int result : {chain.prepared(), reports.prepared(), sms.prepared()}) {
            if (result != SQLITE_OK)
                return result;
        }
        return SQLITE_OK;
    }

    ChainStatements chain;
    ReportStatements reports;
    SmsStatements sms;
};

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

ReportStore::ReportStore(Database database, FileWatch file)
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
    FileWatch file;
    std::string problem = checkPath(path, mode);
    if (problem.empty())
        problem = openConnection(path, mode, lockWait, database);
    if (problem.empty())
        problem = file.watchMain(database.get(), path);
    if (problem.empty())
        problem = setUpConnection(database.get(), mode);
    if (problem.empty() && mode != OpenMode::readOnly)
        problem = file.watchLog(database.get());
    if (!problem.empty())
        return openFailure(path, problem);
    return {ReportStore(std::move(database), std::move(file)), {}};
}

std::string ReportStore::checkFile() const
{
    return file_.check();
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

bool ReportStore::mainFileInPlace() const
{
    return file_.mainInPlace();
}

RescuedCopy ReportStore::rescueCopy(UnixMicros now)
{
    return file_.rescueCopy(database_.get(), now);
}

LogSave ReportStore::saveLog()
{
    return file_.saveLog(database_.get());
}

DiskFigures ReportStore::diskFigures() const
{
    return file_.diskFigures();
}

AppendResult ReportStore::appendReports(std::span<const NewReport> reports)
{
    if (reports.empty())
        return {};
    BatchResult stored = storeBatch(reports, {});
    return {std::move(stored.reportNumbers), std::move(stored.error)};
}

BatchResult ReportStore::commit(const WriteBatch &batch)
{
    return storeBatch(batch.reports, batch.smsMessages);
}

BatchResult ReportStore::storeBatch(std::span<const NewReport> reports,
                                    std::span<const SmsMessage> messages)
{
    sqlite3 *database = database_.get();
    BatchResult stored;
    WriteStatements *statements = nullptr;
    int result = preparedStatements(statements);
    std::optional<ChainedWrite> write;
    if (result == SQLITE_OK) {
        write.emplace(database, statements->chain, signingKey(), receiptKeyId_, signers_.get());
        result = write->began();
    }
    if (result == SQLITE_OK) {
        // Signed by the pool while this thread stores the rows.
        write->chain().signAhead(reports);
        result = insertReports(database, statements->reports, write->chain(), reports,
                               stored.reportNumbers);
    }
    if (result == SQLITE_OK)
        insertSmsMessages(database, statements->sms, write->chain(), messages, stored.sms, result);
    if (result == SQLITE_OK)
        result = write->commit();
    if (result != SQLITE_OK)
        return {{}, {}, {}, failureReason(database, result)};
    // The batch's reports were linked first, its messages' reports after.
    const std::vector<std::string> &codes = write->chain().codes();
    assert(codes.size() >= reports.size());
    stored.receiptCodes.assign(codes.begin(), codes.begin() + std::ptrdiff_t(reports.size()));
    assert(stored.reportNumbers.size() == reports.size() &&
           stored.receiptCodes.size() == reports.size());
    assert(stored.sms.added.size() == messages.size() &&
           stored.sms.reportNumbers.size() == messages.size());
    return stored;
}

SmsStoreResult ReportStore::storeSmsMessages(std::span<const SmsMessage> messages)
{
    sqlite3 *database = database_.get();
    SmsStoreResult stored;
    WriteStatements *statements = nullptr;
    if (int result = preparedStatements(statements); result != SQLITE_OK) {
        stored.error = failureReason(database, result);
        return stored;
    }
    std::size_t done = 0;
    while (done < messages.size()) {
        if (done > 0)
            std::this_thread::sleep_for(importPause);
        done += storeSmsTransaction(database, statements->sms, statements->chain, signingKey(),
                                    receiptKeyId_, messages.subspan(done), stored, stored.error);
        if (!stored.error.empty())
            break;
    }
    // One entry a message committed, in order, and every message when none failed.
    assert(stored.added.size() == stored.reportNumbers.size());
    assert(stored.error.empty() ? stored.added.size() == messages.size()
                                : stored.added.size() < messages.size());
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

int ReportStore::preparedStatements(WriteStatements *&statements)
{
    if (!statements_) {
        auto prepared = std::make_unique<WriteStatements>(database_.get());
        if (int result = prepared->prepared(); result != SQLITE_OK)
            return result; // tried again at the next write
        statements_ = std::move(prepared);
    }
    statements = statements_.get();
    return SQLITE_OK;
}

ChainStart ReportStore::startChain(KeyHandle key)
{
    sqlite3 *database = database_.get();
    std::string identifier = keyIdentifier(key);
    SigningKeyMade signing = makeSigningKey(key);
    if (!signing.key)
        return {false, 0, signing.error};
    ChainStart start;
    Transaction transaction(database, Transaction::writing);
    int result = transaction.began();
    WriteStatements *statements = nullptr;
    if (result == SQLITE_OK)
        result = preparedStatements(statements);
    if (result == SQLITE_OK)
        result = startChainIn(database, statements->chain, identifier, start);
    if (result == SQLITE_OK && !start.error.empty())
        return start;
    if (result == SQLITE_OK)
        result = transaction.commit();
    if (result != SQLITE_OK)
        return {false, 0, failureReason(database, result)};
    receiptKey_ = std::move(signing.key);
    receiptKeyId_ = std::move(identifier);
    // Helpers for the writer's signing, one a CPU the process may use
    // besides the writer's own, up to a few: more would wait for the
    // network threads' CPUs.
    unsigned helpers = std::min(usableCpuCount(), maxSigningThreads) - 1;
    if (!signers_ || signers_->helpers() != helpers)
        signers_ = std::make_unique<WorkPool>(helpers);
    return start;
}

ChainKeyRead ReportStore::readChainKey()
{
    return readChainKeyOf(database_.get());
}

ChainRead ReportStore::readChain()
{
    return readChainOf(database_.get());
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

TreeHeadRead ReportStore::readTreeHead(std::optional<std::uint64_t> size)
{
    return readTreeHeadOf(database_.get(), size);
}

ConsistencyRead ReportStore::readConsistencyProof(std::uint64_t oldSize, std::uint64_t newSize)
{
    return readConsistencyProofOf(database_.get(), oldSize, newSize);
}

InclusionRead ReportStore::readInclusion(std::int64_t number, std::uint64_t size)
{
    return readInclusionOf(database_.get(), number, size);
}

std::string ReportStore::storeCheckpoint(std::uint64_t size, std::string_view note,
                                         UnixMicros signedAt)
{
    return storeCheckpointIn(database_.get(), size, note, signedAt);
}

std::string ReportStore::storeCosignature(std::uint64_t size, std::string_view witness,
                                          std::string_view line)
{
    return storeCosignatureIn(database_.get(), size, witness, line);
}

CheckpointRead ReportStore::readCheckpoint(std::optional<std::uint64_t> size)
{
    return readCheckpointOf(database_.get(), size);
}

} // namespace server
