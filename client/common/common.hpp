// Types shared by the steps of a run, and the one place the program reads
// the clock.
#pragma once

#include <cstdint>
#include <string>

namespace client
{

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped.
using UnixSeconds = std::int64_t;

// SHA-256 digest of a file as 64 lowercase hexadecimal digits.
using ChecksumHex = std::string;

// The current time from the system clock. Unit tests link their own
// definition in place of the real one.
UnixSeconds currentUnixSeconds();

} // namespace client
