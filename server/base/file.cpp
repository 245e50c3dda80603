#include "server/base/file.hpp"

#include "server/base/oserror.hpp"
#include "server/base/plural.hpp"

#include <cerrno>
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
    return "inny rodzaj pliku";
}

} // namespace

WholeFile readWholeFile(int folderFd, const std::string &name, std::size_t maxSize, bool followLink)
{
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
    if (status.st_size > off_t(maxSize)) {
        WholeFile refused = failed(ReadFailure::tooLarge);
        refused.size = status.st_size;
        return refused;
    }
    // One byte more than the file had, to notice that it grew.
    std::string bytes(std::size_t(status.st_size) + 1, '\0');
    std::size_t got = 0;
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
    bytes.resize(got);
    WholeFile read;
    read.bytes = std::move(bytes);
    read.size = std::int64_t(got);
    read.permissions = status.st_mode & 07777;
    read.group = status.st_gid;
    return read;
}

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

} // namespace server
