#include "server/store/serverlock.hpp"

#include "server/base/file.hpp"
#include "server/base/oserror.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

namespace server
{

namespace
{

// The PID the holder wrote into the lock file, when it can be read; empty
// while it has not written it yet, or when the file holds anything else.
std::string holderPid(int fd)
{
    char bytes[32] = {};
    ssize_t length = pread(fd, bytes, sizeof bytes - 1, 0);
    if (length <= 0)
        return {};
    std::string pid(bytes, static_cast<std::size_t>(length));
    while (!pid.empty() && pid.back() == '\n')
        pid.pop_back();
    for (char c : pid)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return {};
    return pid;
}

TakenLock lockFailure(const std::string &databasePath, const std::string &lockPath,
                      const std::string &reason)
{
    return {std::nullopt, "nie można zablokować bazy " + databasePath + " dla tego serwera (plik " +
                              lockPath + "): " + reason};
}

// `path` with its symbolic links resolved, as SQLite opens a database
// through a link: two servers given the file by different names then meet
// at one lock.
std::string resolved(const std::string &path)
{
    std::error_code error;
    std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
    return error ? path : real.string();
}

} // namespace

std::string serverLockPathFor(const std::string &databasePath)
{
    return databasePath + ".blokada";
}

ServerLock::ServerLock(ServerLock &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ServerLock &ServerLock::operator=(ServerLock &&other) noexcept
{
    std::swap(fd_, other.fd_);
    return *this;
}

ServerLock::~ServerLock()
{
    if (fd_ >= 0)
        close(fd_); // the lock goes with the last descriptor of its open file
}

TakenLock takeServerLock(const std::string &databasePath)
{
    std::string path = serverLockPathFor(resolved(databasePath));
    // Without blocking and without following a link: a FIFO or a link
    // planted at the path must not stall the start or move the lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0)
        return lockFailure(databasePath, path, describeSystemError(errno));
    ServerLock lock(fd);
    struct stat status = {};
    if (fstat(fd, &status) != 0)
        return lockFailure(databasePath, path, describeSystemError(errno));
    if (!S_ISREG(status.st_mode))
        return lockFailure(databasePath, path, "to nie jest zwykły plik");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return lockFailure(databasePath, path, describeSystemError(errno));
        std::string pid = holderPid(fd);
        return {std::nullopt,
                "baza " + databasePath + " jest już otwarta przez inny serwer (" +
                    (pid.empty() ? std::string("zglos-serwer serve")
                                 : "zglos-serwer serve, PID " + pid) +
                    "); dwa serwery na jednej bazie podpisywałyby różne punkty kontrolne; "
                    "zatrzymaj tamten albo podaj inną bazę (--db)"};
    }
    // Said for a refused server to read; a failure to write it leaves the
    // lock as good.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0)
        (void)writeWhole(fd, pid);
    return {std::move(lock), {}};
}

} // namespace server
