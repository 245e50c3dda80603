// Reading a large regular file an operator named (a phone's export of
// every SMS) in memory that does not grow with it: the file is mapped, not
// copied, and the pages a reader is done with are given back as it goes,
// so that only the stretch being read is resident. Taken only when it is a
// regular file, as readWholeFile takes it.
#pragma once

#include "server/base/file.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server
{

class MappedFile
{
public:
    MappedFile(MappedFile &&other) noexcept;
    MappedFile &operator=(MappedFile &&other) = delete;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
    ~MappedFile();

    // The file's bytes as they were when it was mapped.
    std::string_view bytes() const { return {data_, size_}; }

    // Gives back the memory of the whole pages before `offset`: a reader
    // that touches them again (a second pass) reads them from the file
    // again.
    void releaseBefore(std::size_t offset);

private:
    friend struct MappedOpen mapRegularFile(const std::string &path, std::size_t maxSize);
    MappedFile(const char *data, std::size_t size) : data_(data), size_(size) {}

    const char *data_ = nullptr;
    std::size_t size_ = 0;
};

struct MappedOpen {
    std::optional<MappedFile> file;
    WholeFile failure; // why not, as describeReadFailure words it; its bytes stay empty
};

// Maps the regular file at `path` (a link is followed) when it holds at most
// `maxSize` bytes.
MappedOpen mapRegularFile(const std::string &path, std::size_t maxSize);

} // namespace server
