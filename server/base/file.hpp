// Reading a whole regular file that an operator named or a daemon wrote:
// taken only when it is a regular file (a FIFO or a device at the path could
// stall the server or never end), told by its status before it is opened and
// checked again on what was opened, never more than a given size. Each caller says in its own words
// why a file was not read. And writing a whole file so that a reader finds the old one or the new
// one, never a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace server
{

enum class ReadFailure {
    none,
    cannotOpen,   // systemError says why
    symbolicLink, // the name is a symbolic link, and links are not followed
    cannotStat,   // systemError says why
    notRegular,   // fileType says what it is
    tooLarge,     // size says how large it is
    cannotRead,   // systemError says why
    grew,         // it became longer while it was read
};

struct WholeFile {
    std::string bytes; // empty unless read
    ReadFailure failure = ReadFailure::none;
    int systemError = 0;
    mode_t fileType = 0;
    std::int64_t size = 0;
    mode_t permissions = 0; // when read: its permission bits, for files that must stay private
    gid_t group = 0;        // when read: the group that owns it
};

// The regular file `name` in the folder open as `folderFd` (AT_FDCWD for the
// working folder), when it holds at most `maxSize` bytes. A symbolic link is
// refused unless `followLink`.
WholeFile readWholeFile(int folderFd, const std::string &name, std::size_t maxSize,
                        bool followLink);

// What a file of the type `type` (st_mode & S_IFMT) is, in Polish, for a
// file that is not a regular one: "potok (FIFO)", "gniazdo", "plik urządzenia".
std::string describeFileType(mode_t type);

// Why `file` was not read, in Polish, such as "plik ma 2000000 bajtów, więcej
// niż 1048576" for `maxSize` 1048576; empty when it was read.
std::string describeReadFailure(const WholeFile &file, std::size_t maxSize);

// Writes all of `bytes` to `fd`, going on after a signal; false when a
// write fails (errno says why).
bool writeWhole(int fd, std::string_view bytes);

// Puts `bytes` at `path` as a file of mode `mode`: written beside it under a
// temporary name, flushed to disk, renamed over `path`, and the folder
// flushed, so that a crash leaves the old file or the new one whole. Empty,
// or why not in Polish, naming the path; no temporary file is left behind.
std::string replaceFileDurably(const std::string &path, std::string_view bytes, mode_t mode);

// Flushes the file at `path`, and the folder that names it, to disk, so that
// a file just written there is found whole after a crash. Empty, or why not
// in Polish, naming the path.
std::string flushFileAndFolder(const std::string &path);

} // namespace server
