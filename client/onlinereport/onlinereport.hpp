// The online report: posts the checksum over HTTPS to the contest's
// submission server and shows the server's answer.
#pragma once

#include "client/common/common.hpp"

#include <chrono>
#include <string>

namespace client
{

// The limit on the whole exchange, from name resolution to the last byte of
// the reply.
inline constexpr std::chrono::milliseconds httpTimeout = std::chrono::seconds(30);

// Posts "sha256=<sum>" to the contest's server, verified against the system's
// trusted roots, and prints the server's answer or why there is none. True
// when the server answered with status 200.
bool sendChecksumOverInternet(const ChecksumHex &sum);

// Where and how a checksum is posted.
struct ChecksumServer {
    std::string url;
    std::string trustedRootsFile; // empty for the system's trusted roots
    std::chrono::milliseconds timeout = httpTimeout;
};

// sendChecksumOverInternet for any server.
bool postChecksum(const ChecksumHex &sum, const ChecksumServer &server);

} // namespace client
