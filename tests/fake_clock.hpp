// A clock for tests: currentUnixSeconds() gives whatever the test set.
#pragma once

#include "common.hpp"

inline UnixSeconds fakeNow = 0;
