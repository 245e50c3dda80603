// One server per database: serve holds an exclusive lock on a file beside
// the database, `<database>.blokada`, for as long as it runs, so that a
// second serve on the same database refuses to start instead of writing and
// signing beside the first. The lock is the kernel's (flock): it goes with
// the process, however the process ends, so a crash never leaves it stuck,
// and the file itself may stay. It is kept off the database's own files,
// where SQLite's byte-range locks live: a lock of another kind on those
// would disturb them, and closing any descriptor of the database file drops
// every lock SQLite's process holds on it. The other subcommands (export,
// verify, audit, import-sms) never take it and keep working beside serve.
#pragma once

#include <optional>
#include <string>

namespace server
{

// The path of the lock file of the database at `databasePath`, once its
// symbolic links are resolved.
std::string serverLockPathFor(const std::string &databasePath);

class ServerLock
{
public:
    // Owns `fd`, an open descriptor of the lock file that holds the lock.
    explicit ServerLock(int fd) : fd_(fd) {}
    ServerLock(ServerLock &&other) noexcept;
    ServerLock &operator=(ServerLock &&other) noexcept;
    ServerLock(const ServerLock &) = delete;
    ServerLock &operator=(const ServerLock &) = delete;
    // Lets the lock go.
    ~ServerLock();

private:
    int fd_ = -1;
};

struct TakenLock {
    std::optional<ServerLock> lock; // none when another process holds it or it failed
    std::string error;              // a Polish sentence naming the database, and the holder
};

// Takes the lock of the database at `databasePath` without waiting, and
// writes this process's PID into its file so that a refused server can name
// the holder.
TakenLock takeServerLock(const std::string &databasePath);

} // namespace server
