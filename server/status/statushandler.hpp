// What the organizers' port of "zglos-serwer serve --status-listen" answers:
// GET / with the status page and GET /metrics with the metrics, to allowed
// addresses only (403 otherwise: at accept by the listener, and here again),
// for its own names only (421 otherwise), never inside another site's
// frame. It runs on a listener of its own (plain HTTP, one thread, a few
// slots), so that a flood of reports can't lock the organizers out and a
// busy status page can't slow the reports.
#pragma once

#include "server/base/clock.hpp"
#include "server/metrics/metrics.hpp"
#include "server/net/listener.hpp"
#include "server/status/access.hpp"
#include "server/status/figurescache.hpp"
#include "server/store/sink.hpp"
#include "server/store/storage.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

inline constexpr std::string_view statusPagePath = "/";
inline constexpr std::string_view metricsPath = "/metrics";

enum class StatusContent { none, page, metrics };

// What to answer a request on the status listener: a page to make, or a
// finished refusal.
struct StatusRoute {
    StatusContent content = StatusContent::none;
    int status = 200;
    std::string body;  // for a refusal: one Polish line
    std::string allow; // the Allow header, for 405
};

// Decides, without a socket, on a request from an address that is `allowed`
// or not: 403 for one that is not, 404 for another path, 405 for a method
// other than GET or HEAD.
StatusRoute routeStatusRequest(std::string_view method, std::string_view target, bool allowed);

// True when `host`, a request's Host header ("name", "name:port", "[::1]:9180"),
// names this listener as reached: `local`, the address the connection came
// to, or another loopback address (an ssh tunnel's end), "localhost", or one
// of `names` (--status-host, in lower case). A page whose name a DNS
// rebinding points at the port is refused, so it can't read the status
// through an organizer's browser; an IP address in Host can't be rebound.
bool isStatusHost(std::string_view host, const boost::asio::ip::address &local,
                  const std::vector<std::string> &names);

// What the page and the metrics are made from. Everything must outlive the
// handler.
struct StatusSources {
    Metrics *metrics = nullptr;
    const std::atomic<std::size_t> *connections = nullptr; // contestants' connections open
    // The contestants' connections waiting for a slot in the kernel's queues.
    std::function<std::size_t()> connectionsWaiting;
    std::size_t maxConnections = 0;
    unsigned networkThreads = 0;
    std::function<unsigned()> networkThreadsActive; // those new connections go to now
    ReportSink *writer = nullptr; // asked for a write probe when no write was seen lately
    std::optional<ZonedTime> deadline;
    bool tls = true;
    std::vector<std::string> hostNames; // answered besides its addresses and localhost
    // When serve started taking the phone's SMS (--sms-webhook-key); none
    // when it does not.
    std::optional<UnixMicros> smsWebhookSince;
    // The checkpoint signed at the deadline, once it is (called on the
    // listener's thread), and the file it was written to.
    std::function<std::string()> checkpoint;
    std::string checkpointPath;
    // The witnesses as they stand (called on the listener's thread); none
    // without --witness.
    std::function<std::vector<WitnessFigures>()> witnesses;
};

// The status port's listener: one thread, a few slots, a few of them per
// address (IPv6 grouped by `ipv6Prefix`, as on the report port), small
// requests, and the `allowed` addresses decided at accept: any other peer
// gets its 403 before a byte of its request is read, and holds none of the
// slots.
ListenerSettings statusListenerSettings(std::vector<AddressRange> allowed, unsigned ipv6Prefix);

class StatusHandler : public HttpHandler
{
public:
    // `store`, read-only, is read for the page's figures alone: all of it
    // once here, then only what was stored since (see FiguresCache).
    StatusHandler(ReportStore store, std::vector<AddressRange> allowed, StatusSources sources);

    void handle(const HttpRequest &request, Respond respond) override;
    HttpResponse refuse(RequestProblem problem, std::string_view target) override;

private:
    std::string statusPage();
    std::string metricsText();
    void askForWriteProbe(const RecentFigures &recent, UnixMicros now);

    FiguresCache figures_;
    std::vector<AddressRange> allowed_;
    StatusSources sources_;
    std::shared_ptr<std::atomic<bool>> probing_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace server
