/*
 * Reads whole regular files with checks before and after the open, and writes whole files so that
 * they survive a crash. Reading reports through WholeFile, whose failure decides which other
 * fields mean something and which describeReadFailure puts into words. Writing goes through
 * writeWhole into a temporary file that replaceFileDurably renames into place; it and
 * flushFileAndFolder flush the file before its folder.
 */
#include "server/base/file.hpp"

#include "server/base/oserror.hpp"
#include "server/base/plural.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace server
{

namespace
{

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    // Copying is ruled out because two owners would close the same number twice, the second time
    // perhaps another file's.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

WholeFile failed(ReadFailure failure, int systemError = 0)
{
    WholeFile file;
    file.failure = failure;
    file.systemError = systemError;
    return file;
}

} // namespace

WholeFile readWholeFile(int folderFd, const std::string &name, std::size_t maxSize, bool followLink)
{
    // The status first, read without opening: opening a device may act on
    // it (a tape rewinds, a terminal becomes the controlling one) even when
    // nothing is read. The descriptor's own status is checked again below,
    // in case another file took the name in between; O_NONBLOCK keeps that
    // open from waiting for a FIFO's writer.
    struct stat named = {};
    // A failed status is let through, as the open below then reports the error. So is a link that
    // isn't to be followed: O_NOFOLLOW makes that open fail with ELOOP, which becomes
    // symbolicLink.
    if (::fstatat(folderFd, name.c_str(), &named, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(named.st_mode) && !(S_ISLNK(named.st_mode) && !followLink)) {
        WholeFile refused = failed(ReadFailure::notRegular);
        refused.fileType = named.st_mode & S_IFMT;
        return refused;
    }
    int fd = ::openat(folderFd, name.c_str(),
                      O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return failed(errno == ELOOP ? ReadFailure::symbolicLink : ReadFailure::cannotOpen, errno);
    Descriptor file(fd);
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return failed(ReadFailure::cannotStat, errno);
    if (!S_ISREG(status.st_mode)) {
        WholeFile refused = failed(ReadFailure::notRegular);
        refused.fileType = status.st_mode & S_IFMT;
        return refused;
    }
    // Checked before the buffer is allocated, so maxSize also bounds the memory used.
    if (status.st_size > off_t(maxSize)) {
        WholeFile refused = failed(ReadFailure::tooLarge);
        refused.size = status.st_size;
        return refused;
    }
    // One byte more than the file had, to notice that it grew.
    std::string bytes(std::size_t(status.st_size) + 1, '\0');
    std::size_t got = 0;
    // A read may give less than was asked for, so it goes on until the end of the file or a full
    // buffer. For a file of 10 bytes the buffer holds 11: 10 bytes and then a read of 0 is a whole
    // file, an 11th byte means it grew.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(ReadFailure::cannotRead, errno);
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    if (got > std::size_t(status.st_size))
        return failed(ReadFailure::grew);
    // A file that became shorter meanwhile is accepted with the bytes it still had, and size below
    // says how many those are.
    bytes.resize(got);
    WholeFile read;
    read.bytes = std::move(bytes);
    read.size = std::int64_t(got);
    // Taken from the open descriptor, so the permissions and group belong to the very file that
    // was read, whatever the name points to now.
    read.permissions = status.st_mode & 07777;
    read.group = status.st_gid;
    return read;
}

std::string describeFileType(mode_t type)
{
    if (S_ISLNK(type))
        return "dowiązanie symboliczne";
    if (S_ISFIFO(type))
        return "potok (FIFO)";
    if (S_ISSOCK(type))
        return "gniazdo";
    if (S_ISCHR(type) || S_ISBLK(type))
        return "plik urządzenia";
    if (S_ISDIR(type))
        return "katalog";
    return "inny rodzaj pliku";
}

// Give it the same maxSize as the read had, since the message for tooLarge quotes it.
std::string describeReadFailure(const WholeFile &file, std::size_t maxSize)
{
    switch (file.failure) {
    case ReadFailure::none:
        break;
    case ReadFailure::cannotOpen:
        return "nie można otworzyć: " + describeSystemError(file.systemError);
    case ReadFailure::symbolicLink:
        return "dowiązanie symboliczne, nie jest wczytywane";
    case ReadFailure::cannotStat:
        return "nie można odczytać: " + describeSystemError(file.systemError);
    case ReadFailure::notRegular:
        return describeFileType(file.fileType) + ", nie zwykły plik";
    case ReadFailure::tooLarge:
        return "plik ma " + counted(static_cast<std::int64_t>(file.size), byteForms) +
               ", więcej niż " + std::to_string(maxSize);
    case ReadFailure::cannotRead:
        return "błąd odczytu: " + describeSystemError(file.systemError);
    case ReadFailure::grew:
        return "plik zmieniał się w trakcie czytania; wczytaj go ponownie";
    }
    return {};
}

namespace
{

// "a/b" gives "a", "b" gives "." and "/b" gives "/", where the plain cut would leave an empty
// name.
std::string folderOf(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool writeWhole(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure too, or the loop could go round without end.
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string replaceFileDurably(const std::string &path, std::string_view bytes, mode_t mode)
{
    // Beside the target, because rename replaces a file in one step only within one file system.
    std::string temporary = path + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.fd < 0)
        return "nie można utworzyć pliku obok " + path + ": " + describeSystemError(errno);
    // fchmod sets the mode exactly, untouched by the umask. The fsync has to come before the
    // rename, or a crash could leave the new name on contents that never reached the disk.
    bool written =
        ::fchmod(file.fd, mode) == 0 && writeWhole(file.fd, bytes) && ::fsync(file.fd) == 0;
    int writeError = errno;
    // The exchange leaves -1 behind so that the destructor doesn't close again. An error here
    // counts only if all went well before, so the first cause is the one reported.
    if (::close(std::exchange(file.fd, -1)) != 0 && written) {
        written = false;
        writeError = errno;
    }
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // Picked before unlink, which may change errno.
        int error = written ? errno : writeError;
        ::unlink(temporary.c_str());
        return "nie można zapisać pliku " + path + ": " + describeSystemError(error);
    }
    // The rename is on disk only once the folder is.
    Descriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // On this failure the new file already stands at path; only its lasting through a crash is in
    // doubt.
    if (folder.fd < 0 || ::fsync(folder.fd) != 0)
        return "nie można utrwalić folderu pliku " + path + ": " + describeSystemError(errno);
    return {};
}

std::string flushFileAndFolder(const std::string &path)
{
    // Fails on a symbolic link, and O_NONBLOCK keeps it from waiting on a FIFO.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0 || ::fsync(file.fd) != 0)
        return "nie można utrwalić pliku " + path + ": " + describeSystemError(errno);
    Descriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0 || ::fsync(folder.fd) != 0)
        return "nie można utrwalić folderu pliku " + path + ": " + describeSystemError(errno);
    return {};
}

} // namespace server
