// libFuzzer target for the server's request handling. The input is the bytes
// a peer sends: they go through Beast's parser with the server's own limits,
// and a request that parses goes to the request handler. Whatever the bytes,
// the handler must refuse with a known status and a one-line body, or ask for
// a health check, or ask to store exactly the checksum the body names, and
// only for a form POST to the checksum path.

#include "fuzz_check.hpp"
#include "server/net/http.hpp"
#include "server/net/reporthandler.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace server;
namespace http = boost::beast::http;

namespace
{

bool isLowerHex(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void checkReply(const Reply &reply)
{
    constexpr int statuses[] = {400, 404, 405, 413, 415};
    FUZZ_CHECK(std::find(std::begin(statuses), std::end(statuses), reply.status) !=
               std::end(statuses));
    FUZZ_CHECK(!reply.body.empty() && reply.body.find('\n') == std::string::npos);
    FUZZ_CHECK((reply.status == 405) == !reply.allow.empty());
}

void checkDecision(const Request &request)
{
    static const Router<ReportPath> routes = reportRoutes(false);
    Decision decision = handleRequest(routes.match(request.method, request.target), request);
    switch (decision.action) {
    case Action::reply:
        checkReply(decision.reply);
        break;
    case Action::checkHealth:
        FUZZ_CHECK(request.target == healthPath);
        break;
    case Action::showCheckpoint:
        FUZZ_CHECK(request.target == checkpointPath);
        break;
    case Action::storeReport:
        FUZZ_CHECK(request.method == "POST" && request.target == checksumPath);
        FUZZ_CHECK(isLowerHex(decision.sha256));
        FUZZ_CHECK(parseChecksumForm(request.body) == decision.sha256);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);

    // The form parser on its own, on any bytes.
    if (std::optional<std::string> checksum = parseChecksumForm(bytes))
        FUZZ_CHECK(isLowerHex(*checksum));

    // The whole request, as the server reads it.
    http::request_parser<http::string_body> parser;
    parser.header_limit(4096);
    parser.body_limit(1024);
    parser.eager(true);
    boost::beast::error_code error;
    std::size_t used = 0;
    while (!error && !parser.is_done() && used < bytes.size()) {
        std::size_t taken =
            parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), error);
        if (taken == 0 && !error)
            break;
        used += taken;
    }
    if (error || !parser.is_done())
        return 0;
    const http::request<http::string_body> &request = parser.get();
    FUZZ_CHECK(request.body().size() <= 1024);
    checkDecision({request.method_string(), request.target(), request[http::field::content_type],
                   request.body()});
    return 0;
}
