#include "common.hpp"

#include <chrono>

UnixSeconds currentUnixSeconds()
{
    // system_clock goes through the C library, so faketime can move it.
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
}
