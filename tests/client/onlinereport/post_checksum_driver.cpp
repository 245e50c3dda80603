// Posts one checksum with postChecksum to a server that a test chooses,
// verified against the test's own trusted roots, so that the end-to-end tests
// can drive the online report against loopback servers.
//
// Usage: post_checksum_driver URL ROOTS_FILE TIMEOUT_MS CHECKSUM
// An empty ROOTS_FILE means the system's trusted roots. The exit status is 0
// when the server answered with status 200, 1 otherwise, 2 on bad usage.

#include "client/onlinereport/onlinereport.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

using namespace client;

int main(int argc, char **argv)
{
    long timeoutMs = 0;
    const char *timeoutText = argc == 5 ? argv[3] : "";
    const char *timeoutEnd = timeoutText + std::strlen(timeoutText);
    auto [end, error] = std::from_chars(timeoutText, timeoutEnd, timeoutMs);
    if (argc != 5 || error != std::errc() || end != timeoutEnd || timeoutMs <= 0) {
        std::fprintf(stderr, "usage: %s URL ROOTS_FILE TIMEOUT_MS CHECKSUM\n", argv[0]);
        return 2;
    }
    ChecksumServer server{argv[1], argv[2], std::chrono::milliseconds(timeoutMs)};
    return postChecksum(argv[4], server).has_value() ? 0 : 1;
}
