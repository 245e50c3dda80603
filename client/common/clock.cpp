#include "client/common/common.hpp"

#include <chrono>

namespace client
{

UnixSeconds currentUnixSeconds()
{
    // system_clock goes through the C library, so faketime can move it.
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
}

} // namespace client
