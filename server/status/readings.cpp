/*
 * Gathers file and disk sizes without throwing: a figure that can't be read stays empty and the
 * others are still filled.
 */
#include "server/status/readings.hpp"

#include <filesystem>

namespace server
{

DiskFigures readDiskFigures(const std::string &path)
{
    namespace fs = std::filesystem;
    DiskFigures figures;
    std::error_code error;
    if (std::uintmax_t size = fs::file_size(path, error); !error)
        figures.databaseBytes = size;
    if (std::uintmax_t size = fs::file_size(path + "-wal", error); !error)
        figures.walBytes = size;
    // A bare file name has an empty parent path, so the current folder is asked.
    fs::path folder = fs::path(path).has_parent_path() ? fs::path(path).parent_path() : ".";
    if (fs::space_info space = fs::space(folder, error); !error) {
        figures.freeBytes = space.available;
        figures.sizeBytes = space.capacity;
    }
    return figures;
}

} // namespace server
