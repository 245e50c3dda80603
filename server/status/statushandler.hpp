// The organizers' listener of "zglos-serwer serve --status-listen": plain
// HTTP on an io_context and a thread of its own, with its own few slots, so
// that a flood of reports can't lock the organizers out and a busy status
// page can't slow the reports. It answers GET / with the status page and
// GET /metrics with the metrics, to allowed addresses only (403 otherwise).
#pragma once

#include "server/base/clock.hpp"
#include "server/metrics/metrics.hpp"
#include "server/status/access.hpp"
#include "server/store/sink.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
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

// What the page and the metrics are made from. Everything must outlive the
// status server.
struct StatusSources {
    Metrics *metrics = nullptr;
    const std::atomic<std::size_t> *connections = nullptr; // contestants' connections open
    std::size_t maxConnections = 0;
    ReportSink *writer = nullptr; // asked for a write probe when no write was seen lately
    std::string databasePath;
    std::optional<ZonedTime> deadline;
    bool tls = true;
};

class StatusServer;

struct StartedStatusServer {
    std::unique_ptr<StatusServer> server; // empty when it could not start
    std::string error;                    // Polish, naming the address or the database
};

// Opens a read-only connection to the database, binds to `endpoint`, and
// serves on a thread of its own until stopStatusServer.
StartedStatusServer startStatusServer(const boost::asio::ip::tcp::endpoint &endpoint,
                                      std::vector<AddressRange> allowed, StatusSources sources);

// Closes the listener and every connection, and joins the thread.
void stopStatusServer(StatusServer &server);

// Ends with stopStatusServer.
class StatusServer
{
public:
    struct State;
    explicit StatusServer(std::shared_ptr<State> state);
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;
    State &state() { return *state_; }

private:
    std::shared_ptr<State> state_;
};

} // namespace server
