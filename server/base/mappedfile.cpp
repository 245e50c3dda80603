#include "server/base/mappedfile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server
{

namespace
{

MappedOpen failed(ReadFailure failure, int systemError = 0, mode_t fileType = 0,
                  std::int64_t size = 0)
{
    MappedOpen open;
    open.failure.failure = failure;
    open.failure.systemError = systemError;
    open.failure.fileType = fileType;
    open.failure.size = size;
    return open;
}

std::size_t pageSize()
{
    static const std::size_t size = std::size_t(sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

MappedFile::MappedFile(MappedFile &&other) noexcept : data_(other.data_), size_(other.size_)
{
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile::~MappedFile()
{
    if (data_ != nullptr && size_ > 0)
        munmap(const_cast<char *>(data_), size_);
}

void MappedFile::releaseBefore(std::size_t offset)
{
    std::size_t end = std::min(offset, size_) / pageSize() * pageSize();
    // Clean pages of a private mapping of a file: dropped from this
    // process, read again from the file if touched. Pages given back
    // before cost next to nothing. A failure only leaves them resident.
    if (end > 0)
        madvise(const_cast<char *>(data_), end, MADV_DONTNEED);
}

MappedOpen mapRegularFile(const std::string &path, std::size_t maxSize)
{
    // The status before the open, as readWholeFile does: an open alone may
    // act on a device.
    struct stat named = {};
    if (stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
        return failed(ReadFailure::notRegular, 0, named.st_mode & S_IFMT);
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failed(ReadFailure::cannotOpen, errno);
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        int error = errno;
        close(fd);
        return failed(ReadFailure::cannotStat, error);
    }
    if (!S_ISREG(status.st_mode) || status.st_size > off_t(maxSize)) {
        close(fd);
        if (!S_ISREG(status.st_mode))
            return failed(ReadFailure::notRegular, 0, status.st_mode & S_IFMT);
        return failed(ReadFailure::tooLarge, 0, 0, status.st_size);
    }
    std::size_t size = std::size_t(status.st_size);
    void *data = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    int error = errno;
    close(fd);
    if (data == MAP_FAILED)
        return failed(ReadFailure::cannotRead, error);
    if (data != nullptr)
        madvise(data, size, MADV_SEQUENTIAL);
    MappedOpen open;
    open.file.emplace(MappedFile(static_cast<const char *>(data), size));
    return open;
}

} // namespace server
