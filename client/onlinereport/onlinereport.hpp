// The online report: posts the checksum over HTTPS to the contest's
// submission server and shows the server's answer.
#pragma once

#include "client/common/common.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace client
{

// The limit on the whole exchange, from name resolution to the last byte of
// the reply.
inline constexpr std::chrono::milliseconds httpTimeout = std::chrono::seconds(30);

// The most of a reply body that is kept and shown; the transfer stops there.
// No real answer comes near it (a reply of several MB is still shown whole),
// and it keeps a hostile server from growing the program's memory without
// bound.
inline constexpr std::size_t maxReplyBodySize = 16 * 1024 * 1024;

// Shown on the same line after a body cut at maxReplyBodySize.
inline constexpr char replyCutNote[] = " [dalsza część odpowiedzi pominięta]";

// Shown in place of each control character of a reply body: U+FFFD, the
// replacement character, in UTF-8.
inline constexpr char controlStandIn[] = "\xEF\xBF\xBD";

// Posts "sha256=<sum>" to the contest's server, verified against the system's
// trusted roots, and prints the server's answer or why there is none. Gives
// the answer's body when the server answered with status 200.
std::optional<std::string> sendChecksumOverInternet(const ChecksumHex &sum);

// Where and how a checksum is posted.
struct ChecksumServer {
    std::string url;
    std::string trustedRootsFile; // empty for the system's trusted roots
    std::chrono::milliseconds timeout = httpTimeout;
};

// sendChecksumOverInternet for any server.
std::optional<std::string> postChecksum(const ChecksumHex &sum, const ChecksumServer &server);

// `body` made safe to write to a terminal: every C0 control character but
// line feed and tab, DEL and every C1 control character written in UTF-8
// (U+0080 to U+009F) becomes controlStandIn; a carriage return right before
// a line feed is dropped. All other bytes stay as they are.
std::string printableReply(std::string_view body);

} // namespace client
