/*
 * Defines the client's clock function to return the test's fakeNow.
 */
#include "tests/client/fake_clock.hpp"

namespace client
{

UnixSeconds currentUnixSeconds()
{
    return fakeNow;
}

} // namespace client
