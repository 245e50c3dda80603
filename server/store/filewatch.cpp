#include "server/store/filewatch.hpp"

#include "server/base/file.hpp"
#include "server/base/oserror.hpp"
#include "server/store/sqlite.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace server
{

namespace
{

// The identity of the file at `path`, if there is one.
std::optional<FileIdentity> identityAt(const std::string &path)
{
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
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
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> copy(raw, sqlite3_close_v2);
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

std::string FileWatch::watchMain(sqlite3 *database, const std::string &path)
{
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0)
        return "plik zniknął w czasie otwierania";
    int moved = 0;
    if (sqlite3_file_control(database, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved)
        return "plik został zastąpiony w czasie otwierania";
    path_ = path;
    main_ = {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
    return {};
}

std::string FileWatch::watchLog(sqlite3 *database)
{
    sqlite3_file *log = nullptr;
    int moved = 0;
    if (sqlite3_file_control(database, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr ||
        log->pMethods->xFileControl(log, SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved)
        return "dziennik zapisu (-wal) zniknął lub został zastąpiony w czasie otwierania";
    wal_ = identityAt(path_ + "-wal");
    shm_ = identityAt(path_ + "-shm");
    if (!wal_ || !shm_)
        return "dziennik zapisu (-wal) lub jego indeks (-shm) zniknął w czasie otwierania";
    return {};
}

std::string FileWatch::check() const
{
    std::string problem = checkIdentity(path_, main_, "plik bazy", "otwarta baza");
    if (problem.empty() && wal_)
        problem = checkIdentity(path_ + "-wal", *wal_, "dziennik zapisu bazy",
                                "dziennik zapisu otwartej bazy");
    if (problem.empty() && shm_)
        problem = checkIdentity(path_ + "-shm", *shm_, "indeks dziennika bazy",
                                "indeks dziennika otwartej bazy");
    return problem;
}

LogSave FileWatch::saveLog(sqlite3 *database) const
{
    if (identityAt(path_) != main_)
        return {};
    // TRUNCATE also marks the log empty in its index, so that a connection
    // opened later (export, the status page) reads the main file alone and
    // never the frames of a log it can no longer reach. It is only safe in
    // the index all connections share: with the -shm replaced, another
    // process may be writing into the log at the path, which TRUNCATE would
    // empty; FULL only copies.
    int mode = shm_ && identityAt(path_ + "-shm") == shm_ ? SQLITE_CHECKPOINT_TRUNCATE
                                                          : SQLITE_CHECKPOINT_FULL;
    int logFrames = -1;
    int copiedFrames = -1;
    int result = sqlite3_wal_checkpoint_v2(database, "main", mode, &logFrames, &copiedFrames);
    if (result != SQLITE_OK)
        return {false, failureReason(database, result)};
    if (copiedFrames < logFrames)
        return {false, "czytelnicy trzymają starszy stan bazy"};
    return {true, {}};
}

bool FileWatch::mainInPlace() const
{
    return identityAt(path_) == main_;
}

RescuedCopy FileWatch::rescueCopy(sqlite3 *database, UnixMicros now) const
{
    std::string path = freeRescuePath(path_, now);
    std::string error = copyPages(database, path);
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

DiskFigures FileWatch::diskFigures() const
{
    namespace fs = std::filesystem;
    DiskFigures facts;
    std::error_code error;
    if (std::uintmax_t size = fs::file_size(path_, error); !error)
        facts.databaseBytes = size;
    if (std::uintmax_t size = fs::file_size(path_ + "-wal", error); !error)
        facts.walBytes = size;
    fs::path folder = fs::path(path_).has_parent_path() ? fs::path(path_).parent_path() : ".";
    if (fs::space_info space = fs::space(folder, error); !error) {
        facts.freeBytes = space.available;
        facts.sizeBytes = space.capacity;
    }
    return facts;
}

} // namespace server
