// Whether a database's path still names the files it was opened from:
// the main file and, for a writing connection, the write-ahead log and its
// index that SQLite opened beside it. While the connection is open SQLite
// keeps both (a checkpoint truncates the log, never recreates it), so a
// change of either is a change made behind its back, and the commits in
// the log the connection holds would be lost with the process unless they
// are copied into the main file. Also the sizes of the files and of their
// file system, for the status page.
#pragma once

#include "server/base/clock.hpp"
#include "server/store/figures.hpp"

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace server
{

// One file as the file system knows it, whatever its name.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

// What saveLog did: whether a checkpoint copied the log now, and why it
// could not (empty when it could or had nothing to do).
struct LogSave {
    bool copied = false;
    std::string error;
};

// What rescueCopy made: the copy's path, or why it could not be made.
struct RescuedCopy {
    std::string path;  // the copy, when made
    std::string error; // empty when it was made
};

class FileWatch
{
public:
    FileWatch() = default;

    // Takes the file SQLite has just opened on `database` from `path`: the
    // path's device and inode, confirmed by SQLite as the file it holds (it
    // compares the inode), so that a file replaced between the open and the
    // stat is not taken for it. Empty, or why not.
    std::string watchMain(sqlite3 *database, const std::string &path);

    // Takes, for a writing connection, the write-ahead log and its index it
    // opened beside the main file, the log confirmed by SQLite as the one it
    // holds. The connection must have read the database: a connection in WAL
    // mode opens both at its first read and keeps them until it closes.
    std::string watchLog(sqlite3 *database);

    // The path the database was opened from.
    const std::string &path() const { return path_; }

    // Empty while the path still names the file watched, and its -wal and
    // -shm the ones watched with it; otherwise a Polish sentence that says
    // which file and what became of it (deleted, or another file put in its
    // place). Three stat calls.
    std::string check() const;

    // Copies every commit in the log `database` holds into the main file
    // (see ReportStore::saveLog).
    LogSave saveLog(sqlite3 *database) const;

    // Whether the path still names the main file watched.
    bool mainInPlace() const;

    // Copies the database `database` holds into a new file beside the path
    // (see ReportStore::rescueCopy).
    RescuedCopy rescueCopy(sqlite3 *database, UnixMicros now) const;

    // The sizes of the database's files and of the file system holding them.
    DiskFigures diskFigures() const;

private:
    std::string path_;
    FileIdentity main_;
    std::optional<FileIdentity> wal_; // none for a reading connection
    std::optional<FileIdentity> shm_;
};

} // namespace server
