// What a port's handler sees of a request and gives back, and what the
// listener asks of it: the handler decides, the listener reads and writes.
// A handler never touches a socket, so this is all it needs of the network.
#pragma once

#include "server/base/clock.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server
{

// A request read whole, as a handler sees it; the views last until the
// handler's respond is called.
struct HttpRequest {
    std::string_view method;      // "POST", as sent
    std::string_view target;      // "/api/v1/checksum", as sent
    std::string_view contentType; // empty when the header is missing
    std::string_view body;
    std::string forwardedFor;       // every X-Forwarded-For value, joined by commas
    boost::asio::ip::address peer;  // IPv4 mapped into IPv6 given as IPv4
    UnixMicros received = 0;        // when it was read
    std::string_view host;          // the Host header, empty when missing
    std::size_t hostHeaders = 0;    // how many Host headers it had
    unsigned version = 11;          // 11 for HTTP/1.1, 10 for HTTP/1.0
    boost::asio::ip::address local; // the address the connection came to
    // The value of the header `name` (the first, when it repeats); empty
    // when it is missing.
    std::function<std::string_view(std::string_view name)> header;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers; // besides the type and length
    std::string body;
    bool close = false; // the connection ends after it, whatever the request asked
};

// Why a request was refused before it reached the handler.
enum class RequestProblem {
    bodyTooLarge,    // over Limits::bodyBytes, announced or read
    headersTooLarge, // over Limits::headerBytes
    badHttp,         // not valid HTTP
};

// Calls once with the answer, on any thread, now or later.
using Respond = std::function<void(HttpResponse)>;

// What a port does with its requests.
class HttpHandler
{
public:
    virtual ~HttpHandler() = default;

    // Answers `request` by calling `respond` exactly once.
    virtual void handle(const HttpRequest &request, Respond respond) = 0;

    // The answer to a request refused for `problem`; the connection then
    // ends. `target` is the request's path, empty when it was not read.
    virtual HttpResponse refuse(RequestProblem problem, std::string_view target) = 0;

    // The largest body a request for `target` may have: `usual`
    // (Limits::bodyBytes) unless one of the handler's paths needs more.
    virtual std::size_t bodyLimit(std::string_view /*target*/, std::size_t usual) const
    {
        return usual;
    }

    // The largest that bodyLimit gives for any target.
    virtual std::size_t largestBodyLimit(std::size_t usual) const { return usual; }
};

} // namespace server
