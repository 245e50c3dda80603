/*
 * Defines currentUnixSeconds() to return `fakeNow`, so time stands still until a test assigns it.
 */
#include "fake_clock.hpp"

UnixSeconds currentUnixSeconds()
{
    return fakeNow;
}
