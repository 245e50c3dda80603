// A clock for tests: currentUnixSeconds() gives whatever the test set.
#pragma once

#include "client/common/common.hpp"

namespace client
{

inline UnixSeconds fakeNow = 0;

} // namespace client
