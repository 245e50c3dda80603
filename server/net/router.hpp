// A port's answers as the listener sends them: a finished Reply, and how it
// becomes the listener's response with its headers.
#pragma once

#include "server/net/listener.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace server
{

// A finished answer. The body is one Polish line without a line feed.
struct Reply {
    int status = 200;
    std::string body;
    std::string allow;                      // the Allow header, for 405
    std::optional<std::int64_t> retryAfter; // seconds, for 429 and 503
};

// `reply` as the listener sends it.
HttpResponse toResponse(Reply reply);

} // namespace server
