// Which files a database was opened from, and whether its path still names
// them: the main file, and for a writer the write-ahead log and its index.
// Included only inside server/store/.
#pragma once

#include "server/store/storage.hpp"

#include <optional>
#include <string>

struct sqlite3;

namespace server
{

// The file SQLite has just opened from `path`: the path's device and inode,
// confirmed by SQLite as the file it holds (it compares the inode), so that
// a file replaced between the open and the stat is not taken for it.
std::string identifyFile(sqlite3 *database, const std::string &path, DatabaseFile &file);

// The write-ahead log and its index that a writing connection opened beside
// `file`, the log confirmed by SQLite as the one it holds.
std::string identifyLog(sqlite3 *database, DatabaseFile &file);

// ReportStore::checkFile, ReportStore::saveLog and ReportStore::diskFigures
// for the files `file`.
std::string checkDatabaseFile(const DatabaseFile &file);
LogSave saveLogOf(sqlite3 *database, const DatabaseFile &file);
DiskFigures diskFiguresOf(const DatabaseFile &file);

} // namespace server
