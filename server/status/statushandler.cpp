#include "server/status/statushandler.hpp"

#include "server/base/text.hpp"
#include "server/net/address.hpp"
#include "server/net/router.hpp"
#include "server/status/page.hpp"

#include <algorithm>
#include <chrono>

namespace server
{

namespace
{

// A few organizers' browsers and a scraper or two; more wait in the queue.
constexpr std::size_t statusSlots = 16;
// So that one address (a tab reloading in a loop, a stuck scraper, or
// anyone on an allowed network) can't hold every slot.
constexpr std::size_t statusSlotsPerAddress = 4;
constexpr std::size_t statusHeaderBytes = 8192;
constexpr std::size_t statusBodyBytes = 1024;
constexpr std::chrono::seconds statusTimeout{10};
constexpr std::chrono::milliseconds slotPollInterval{20};
// With no commit in this long, a page or a scrape asks the writer to prove
// the database still takes writes (it answers the next time).
constexpr std::int64_t writeProbeAfterMicros = 30'000'000;

constexpr char pageType[] = "text/html; charset=utf-8";
constexpr char metricsType[] = "text/plain; version=0.0.4; charset=utf-8";
// The page runs nothing and loads nothing: its styles are inline, its chart
// is inline SVG.
constexpr char pagePolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'";
// Nothing of the status port may be shown in another site's frame.
constexpr char framePolicy[] = "frame-ancestors 'none'";

constexpr char refusedLine[] = "Ten adres nie ma dostępu do strony stanu (--status-allow)";

HttpResponse plainResponse(int status, std::string line)
{
    HttpResponse response;
    response.status = status;
    response.headers = {{"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Content-Security-Policy", framePolicy}};
    response.body = std::move(line) + "\n";
    return response;
}

// A refusal of a request whose Host is missing, doubled or names another
// site; nothing when it names this listener.
std::optional<StatusRoute> hostRefusal(const HttpRequest &request,
                                       const std::vector<std::string> &names)
{
    if (request.hostHeaders == 0 && request.version < 11)
        return std::nullopt; // HTTP/1.0 needs none, and browsers always send one
    if (request.hostHeaders != 1)
        return StatusRoute{StatusContent::none, 400, "Zapytanie wymaga jednego nagłówka Host", {}};
    if (isStatusHost(request.host, request.local, names))
        return std::nullopt;
    return StatusRoute{StatusContent::none,
                       421,
                       "Ta nazwa nie jest nazwą strony stanu; dodaj ją do --status-host",
                       {}};
}

} // namespace

ListenerSettings statusListenerSettings(std::vector<AddressRange> allowed, unsigned ipv6Prefix)
{
    ListenerSettings settings;
    settings.limits.headerBytes = statusHeaderBytes;
    settings.limits.bodyBytes = statusBodyBytes;
    settings.limits.readTimeout = statusTimeout;
    settings.limits.maxConnections = statusSlots;
    settings.limits.perAddress = {statusSlotsPerAddress, statusSlotsPerAddress, ipv6Prefix};
    settings.limitPerAddress = true;
    settings.admits = [allowed = std::move(allowed)](const boost::asio::ip::address &peer) {
        return isWithin(peer, allowed);
    };
    HttpResponse refusal = plainResponse(403, refusedLine);
    refusal.close = true;
    settings.notAdmitted = std::move(refusal);
    settings.threads = 1;
    settings.fullPause = slotPollInterval;
    settings.logName = "strona stanu: ";
    return settings;
}

StatusRoute routeStatusRequest(std::string_view method, std::string_view target, bool allowed)
{
    static const Router<StatusContent> routes(
        {{statusPagePath, StatusContent::page, "GET, HEAD", {}},
         {metricsPath, StatusContent::metrics, "GET, HEAD", {}}});
    if (!allowed)
        return {StatusContent::none, 403, refusedLine, {}};
    // A query (a reload's, a scraper's) is left aside: neither answer reads one.
    RouteMatch<StatusContent> route = routes.match(method, target.substr(0, target.find('?')));
    switch (route.check) {
    case RouteCheck::unknownPath:
        return {StatusContent::none, 404, "Nie ma takiej strony; stan jest pod / i /metrics", {}};
    case RouteCheck::wrongMethod: {
        Reply reply = wrongMethodReply(route.allow);
        return {StatusContent::none, reply.status, std::move(reply.body), std::move(reply.allow)};
    }
    case RouteCheck::found:
        break;
    }
    return {route.target, 200, {}, {}};
}

bool isStatusHost(std::string_view host, const boost::asio::ip::address &local,
                  const std::vector<std::string> &names)
{
    std::string_view name = host;
    if (name.starts_with('[')) {
        name = name.substr(1, name.find(']') - 1); // all of it when there is no ']'
    } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    boost::system::error_code error;
    boost::asio::ip::address address = boost::asio::ip::make_address(name, error);
    if (!error) {
        address = unmapped(address);
        return address == unmapped(local) || address.is_loopback();
    }
    if (name.ends_with('.'))
        name.remove_suffix(1); // the root's dot of a fully qualified name
    auto isName = [name](std::string_view known) { return equalsIgnoringCase(name, known); };
    return isName("localhost") || std::any_of(names.begin(), names.end(), isName);
}

StatusHandler::StatusHandler(ReportStore store, std::vector<AddressRange> allowed,
                             StatusSources sources)
    : figures_(std::move(store), sources.deadline
                                     ? std::optional<std::int64_t>(sources.deadline->unixSeconds)
                                     : std::nullopt),
      allowed_(std::move(allowed)), sources_(std::move(sources))
{
    figures_.refresh(currentUnixMicros());
}

void StatusHandler::handle(const HttpRequest &request, Respond respond)
{
    // The listener refuses other peers at accept already; checked again, at
    // the cost of a look through a few ranges, so that this handler never
    // shows the status to a peer it was not meant for, on whatever listener.
    bool allowed = isWithin(request.peer, allowed_);
    StatusRoute route = routeStatusRequest(request.method, request.target, allowed);
    std::optional<StatusRoute> wrongHost;
    if (allowed)
        wrongHost = hostRefusal(request, sources_.hostNames);
    if (wrongHost)
        route = std::move(*wrongHost);
    HttpResponse response = plainResponse(route.status, std::move(route.body));
    switch (route.content) {
    case StatusContent::page:
        response.contentType = pageType;
        response.headers.emplace_back("Content-Security-Policy", pagePolicy);
        response.headers.emplace_back("Referrer-Policy", "no-referrer");
        response.body = statusPage();
        break;
    case StatusContent::metrics:
        response.contentType = metricsType;
        response.body = metricsText();
        break;
    case StatusContent::none:
        if (!route.allow.empty())
            response.headers.emplace_back("Allow", route.allow);
        break;
    }
    response.close = !allowed || wrongHost.has_value();
    respond(std::move(response));
}

HttpResponse StatusHandler::refuse(RequestProblem problem, std::string_view)
{
    switch (problem) {
    case RequestProblem::bodyTooLarge:
        return plainResponse(413, "Zapytanie jest za duże");
    case RequestProblem::headersTooLarge:
        return plainResponse(431, "Nagłówki zapytania są za duże");
    case RequestProblem::badHttp:
        break;
    }
    return plainResponse(400, "Błędne zapytanie HTTP");
}

void StatusHandler::askForWriteProbe(const RecentFigures &recent, UnixMicros now)
{
    if (recent.lastWrite.known && now - recent.lastWrite.at < writeProbeAfterMicros)
        return;
    if (probing_->exchange(true))
        return;
    // The writer records the probe's outcome in the metrics itself.
    sources_.writer->checkHealth([probing = probing_](bool) { probing->store(false); });
}

std::string StatusHandler::statusPage()
{
    StatusView view;
    view.now = currentUnixMicros();
    view.deadline = sources_.deadline;
    view.tls = sources_.tls;
    view.version = Metrics::version();
    view.connectionsOpen = sources_.connections->load();
    view.connectionsWaiting = sources_.connectionsWaiting ? sources_.connectionsWaiting() : 0;
    view.maxConnections = sources_.maxConnections;
    figures_.refresh(view.now);
    view.database = figures_.figures(view.now);
    view.recent = sources_.metrics->recent(view.now);
    view.disk = figures_.diskFigures();
    if (sources_.smsWebhookSince)
        view.webhook = WebhookView{*sources_.smsWebhookSince, sources_.metrics->lastWebhookCall()};
    if (sources_.checkpoint) {
        view.checkpoint = sources_.checkpoint();
        view.checkpointPath = sources_.checkpointPath;
    }
    if (sources_.witnesses)
        view.witnesses = sources_.witnesses();
    askForWriteProbe(view.recent, view.now);
    return renderStatusPage(view);
}

std::string StatusHandler::metricsText()
{
    UnixMicros now = currentUnixMicros();
    askForWriteProbe(sources_.metrics->recent(now), now);
    DiskFigures disk = figures_.diskFigures();
    ScrapeFacts facts;
    facts.connectionsOpen = sources_.connections->load();
    facts.connectionsWaiting = sources_.connectionsWaiting ? sources_.connectionsWaiting() : 0;
    facts.networkThreads = sources_.networkThreads;
    facts.networkThreadsActive =
        sources_.networkThreadsActive ? sources_.networkThreadsActive() : 0;
    facts.databaseBytes = disk.databaseBytes;
    facts.walBytes = disk.walBytes;
    facts.filesystemFreeBytes = disk.freeBytes;
    facts.filesystemSizeBytes = disk.sizeBytes;
    figures_.refresh(now);
    facts.smsReports = figures_.smsReports();
    if (sources_.witnesses)
        facts.witnesses = sources_.witnesses();
    return sources_.metrics->exposition(facts);
}

} // namespace server
