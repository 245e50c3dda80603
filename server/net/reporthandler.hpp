// What the contestants' port answers: reports (POST /api/v1/checksum),
// health checks (GET /healthz) and the log's newest checkpoint (GET
// /checkpoint), decided by http.hpp and stored through a
// ReportSink, after each address's rate limit; and, when turned on, the
// phone's SMS webhook (POST /api/v1/sms, smswebhook.hpp) with its own
// limits. Behind a local proxy, the client's address is the one the proxy
// saw.
#pragma once

#include "server/metrics/metrics.hpp"
#include "server/net/handler.hpp"
#include "server/net/http.hpp"
#include "server/net/ratelimit.hpp"
#include "server/net/router.hpp"
#include "server/net/smswebhook.hpp"
#include "server/store/sink.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

struct ReportPort {
    std::optional<std::int64_t> deadlineSeconds;
    std::vector<boost::asio::ip::address> trustedProxies; // for plain HTTP
    // The log's newest checkpoint with its cosignatures, any thread; empty
    // when there is none. None at all: GET /checkpoint is always 404.
    std::function<std::string()> checkpoint;
};

class ReportHandler : public HttpHandler
{
public:
    // Everything must outlive the handler; `metrics` may be null, and so
    // may `webhook`, which leaves its path unknown (404).
    ReportHandler(ReportPort port, ReportSink &sink, RateLimiter &rateLimiter, Metrics *metrics,
                  SmsWebhookHandler *webhook = nullptr);

    void handle(const HttpRequest &request, Respond respond) override;
    HttpResponse refuse(RequestProblem problem, std::string_view target) override;
    std::size_t bodyLimit(std::string_view target, std::size_t usual) const override;
    std::size_t largestBodyLimit(std::size_t usual) const override;

private:
    void store(std::string sha256, const std::string &address, UnixMicros received,
               Respond respond);

    ReportPort port_;
    ReportSink &sink_;
    RateLimiter &rateLimiter_;
    Metrics *metrics_;
    SmsWebhookHandler *webhook_;
    Router<ReportPath> routes_; // the webhook's path only when `webhook_` is set
};

// The contestants' port's routes: reports (POST), health checks and the
// checkpoint (GET, HEAD), and, with the `webhook` on, the phone's SMS webhook, which takes
// every method to judge it itself and has a body limit of its own.
Router<ReportPath> reportRoutes(bool webhook);

// The client's address as recorded: the peer's own, or, when the peer is one
// of the `trusted` proxies, the last address in its X-Forwarded-For (the one
// that proxy saw), if that is an IP address. IPv4 addresses mapped into IPv6
// are written as IPv4.
std::string clientAddress(const boost::asio::ip::address &peer, std::string_view forwardedFor,
                          const std::vector<boost::asio::ip::address> &trusted);

} // namespace server
