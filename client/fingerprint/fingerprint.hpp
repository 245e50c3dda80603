// The solution file's SHA-256 checksum: the size check, reading the file and
// hashing it, and the message that tells why there is no checksum.
#pragma once

#include "client/common/common.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace client
{

// A file may have at most this many bytes.
inline constexpr std::int64_t maxFileSize = 200000;

// The checksum of a file, or the message that tells why there is none.
struct FileChecksum {
    std::optional<ChecksumHex> checksum;
    std::string failure; // a whole message without its line feed
};

// Checks the status and size of `fn` (following symbolic links), reads the
// file, never more than maxFileSize + 1 bytes, and computes its checksum.
FileChecksum checksumFile(const std::string &fn);

// The SHA-256 digest of `contents` as 64 lowercase hexadecimal digits, or
// nothing when the digest could not be computed.
std::optional<ChecksumHex> sha256Hex(std::string_view contents);

// A system error as "operation path: reason", the reason being the English
// description of `errorNumber` in lower case whatever the locale.
std::string systemErrorText(std::string_view operation, const std::string &path, int errorNumber);

} // namespace client
