// The solution file: its size check and SHA-256 checksum, and the two ways of
// reporting that checksum that follow.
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

// Handles the one file named on the command line: prints the path and its
// checksum (or why there is none) on one line, then the SMS report block and
// the offer to send the checksum over the Internet. Reports everything by
// printing.
void handleFile(const std::string &fn);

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
