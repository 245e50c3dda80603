// What the status page and the metrics read besides the counters: the
// database's figures (from storage) and the sizes of its files and file
// system.
#pragma once

#include "server/store/figures.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace server
{

struct DiskFigures {
    std::optional<std::uint64_t> databaseBytes;
    std::optional<std::uint64_t> walBytes;
    std::optional<std::uint64_t> freeBytes; // available to an unprivileged user
    std::optional<std::uint64_t> sizeBytes;
};

// The sizes of the database at `path` (and its "-wal") and of its file system.
DiskFigures readDiskFigures(const std::string &path);

} // namespace server
