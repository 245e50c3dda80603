#include "server/status/statushandler.hpp"

#include "server/base/text.hpp"
#include "server/net/listener.hpp"
#include "server/status/page.hpp"
#include "server/store/storage.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <thread>

namespace server
{

namespace
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

// A few organizers' browsers and a scraper or two; more wait in the queue.
constexpr std::size_t statusSlots = 16;
constexpr std::uint32_t statusHeaderBytes = 8192;
constexpr std::uint64_t statusBodyBytes = 1024;
constexpr std::chrono::seconds statusTimeout{10};
constexpr std::chrono::milliseconds slotPollInterval{20};
constexpr std::chrono::milliseconds acceptRetryInterval{100};
// With no commit in this long, a page or a scrape asks the writer to prove
// the database still takes writes (it answers the next time).
constexpr std::int64_t writeProbeAfterMicros = 30'000'000;

constexpr char pageType[] = "text/html; charset=utf-8";
constexpr char metricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char textType[] = "text/plain; charset=utf-8";
// The page runs nothing and loads nothing: its styles are inline, its chart
// is inline SVG.
constexpr char pagePolicy[] = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

} // namespace

class StatusSession;

struct StatusServer::State {
    std::vector<AddressRange> allowed;
    StatusSources sources;
    std::optional<ReportStore> store; // read-only, used on the status thread only
    std::shared_ptr<std::atomic<bool>> probing = std::make_shared<std::atomic<bool>>(false);
    std::size_t connections = 0; // on the status thread only
    bool stopped = false;
    std::vector<std::weak_ptr<StatusSession>> sessions;
    net::io_context context{1};
    tcp::acceptor acceptor{context};
    net::steady_timer pause{context};
    std::thread thread;
};

namespace
{

using State = StatusServer::State;

void askForWriteProbe(State &state, const RecentFigures &recent, UnixMicros now)
{
    if (recent.lastWrite.known && now - recent.lastWrite.at < writeProbeAfterMicros)
        return;
    if (state.probing->exchange(true))
        return;
    // The writer records the probe's outcome in the metrics itself.
    state.sources.writer->checkHealth([probing = state.probing](bool) { probing->store(false); });
}

std::string statusPage(State &state)
{
    StatusView view;
    view.now = currentUnixMicros();
    view.deadline = state.sources.deadline;
    view.tls = state.sources.tls;
    view.version = Metrics::version();
    view.connectionsOpen = state.sources.connections->load();
    view.maxConnections = state.sources.maxConnections;
    std::optional<std::int64_t> deadlineSeconds;
    if (state.sources.deadline)
        deadlineSeconds = state.sources.deadline->unixSeconds;
    view.database = state.store->readPageFigures(view.now, deadlineSeconds);
    view.recent = state.sources.metrics->recent(view.now);
    view.disk = state.store->diskFigures();
    askForWriteProbe(state, view.recent, view.now);
    return renderStatusPage(view);
}

std::string metricsText(State &state)
{
    UnixMicros now = currentUnixMicros();
    askForWriteProbe(state, state.sources.metrics->recent(now), now);
    DiskFigures disk = state.store->diskFigures();
    ScrapeFacts facts;
    facts.connectionsOpen = state.sources.connections->load();
    facts.databaseBytes = disk.databaseBytes;
    facts.walBytes = disk.walBytes;
    facts.filesystemFreeBytes = disk.freeBytes;
    facts.filesystemSizeBytes = disk.sizeBytes;
    facts.smsReports = state.store->countSmsReports();
    return state.sources.metrics->exposition(facts);
}

} // namespace

// One organizer's connection; it owns its stream and a fresh parser a request.
class StatusSession : public std::enable_shared_from_this<StatusSession>
{
public:
    StatusSession(tcp::socket &&socket, State &state) : state_(state), stream_(std::move(socket))
    {
        error_code ignored;
        peer_ = stream_.socket().remote_endpoint(ignored).address();
        ++state_.connections;
    }

    ~StatusSession() { --state_.connections; }

    void run() { readRequest(); }

    void close()
    {
        error_code ignored;
        stream_.socket().close(ignored);
    }

private:
    void readRequest()
    {
        parser_.emplace();
        parser_->header_limit(statusHeaderBytes);
        parser_->body_limit(statusBodyBytes);
        stream_.expires_after(statusTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&StatusSession::onRead, shared_from_this()));
    }

    void onRead(error_code error, std::size_t)
    {
        if (error)
            return; // the peer left, was too slow or sent no HTTP: nothing to tell
        const http::request<http::string_body> &request = parser_->get();
        bool allowed = isWithin(peer_, state_.allowed);
        StatusRoute route = routeStatusRequest(request.method_string(), request.target(), allowed);
        response_ = {};
        response_.version(request.version());
        response_.result(static_cast<unsigned>(route.status));
        response_.set(http::field::cache_control, "no-store");
        response_.set("X-Content-Type-Options", "nosniff");
        switch (route.content) {
        case StatusContent::page:
            response_.set(http::field::content_type, pageType);
            response_.set("Content-Security-Policy", pagePolicy);
            response_.set("Referrer-Policy", "no-referrer");
            response_.body() = statusPage(state_);
            break;
        case StatusContent::metrics:
            response_.set(http::field::content_type, metricsType);
            response_.body() = metricsText(state_);
            break;
        case StatusContent::none:
            response_.set(http::field::content_type, textType);
            if (!route.allow.empty())
                response_.set(http::field::allow, route.allow);
            response_.body() = std::move(route.body) + "\n";
            break;
        }
        response_.keep_alive(request.keep_alive() && allowed && !state_.stopped);
        response_.prepare_payload();
        if (request.method() == http::verb::head)
            response_.body().clear(); // Content-Length still tells the GET's length
        stream_.expires_after(statusTimeout);
        http::async_write(stream_, response_,
                          beast::bind_front_handler(&StatusSession::onWrite, shared_from_this()));
    }

    void onWrite(error_code error, std::size_t)
    {
        if (error)
            return;
        if (!response_.keep_alive()) {
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        readRequest();
    }

    State &state_;
    beast::tcp_stream stream_;
    net::ip::address peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
};

namespace
{

void accept(State &state);

void pauseThenAccept(State &state, std::chrono::milliseconds pause)
{
    state.pause.expires_after(pause);
    state.pause.async_wait([&state](error_code error) {
        if (!error)
            accept(state);
    });
}

void accept(State &state)
{
    if (state.stopped)
        return;
    if (state.connections >= statusSlots)
        return pauseThenAccept(state, slotPollInterval);
    state.acceptor.async_accept([&state](error_code error, tcp::socket socket) {
        if (state.stopped)
            return;
        if (error) {
            writeLogLine("strona stanu: błąd przyjmowania połączenia: " +
                         error.message() + "; ponawiam");
            return pauseThenAccept(state, acceptRetryInterval);
        }
        auto session = std::make_shared<StatusSession>(std::move(socket), state);
        std::erase_if(state.sessions, [](const auto &known) { return known.expired(); });
        state.sessions.push_back(session);
        session->run();
        accept(state);
    });
}

} // namespace

StatusRoute routeStatusRequest(std::string_view method, std::string_view target, bool allowed)
{
    if (!allowed)
        return {StatusContent::none,
                403,
                "Ten adres nie ma dostępu do strony stanu (--status-allow)",
                {}};
    std::string_view path = target.substr(0, target.find('?'));
    StatusContent content = path == statusPagePath ? StatusContent::page
                            : path == metricsPath  ? StatusContent::metrics
                                                   : StatusContent::none;
    if (content == StatusContent::none)
        return {StatusContent::none, 404, "Nie ma takiej strony; stan jest pod / i /metrics", {}};
    if (method != "GET" && method != "HEAD")
        return {StatusContent::none, 405, "Niedozwolona metoda; użyj GET", "GET, HEAD"};
    return {content, 200, {}, {}};
}

StatusServer::StatusServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

StatusServer::~StatusServer()
{
    stopStatusServer(*this);
}

StartedStatusServer startStatusServer(const tcp::endpoint &endpoint,
                                      std::vector<AddressRange> allowed, StatusSources sources)
{
    auto state = std::make_shared<State>();
    OpenedStore opened = ReportStore::open(sources.databasePath, OpenMode::readOnly);
    if (!opened.store)
        return {nullptr, "strona stanu: " + opened.error};
    state->store = std::move(opened.store);
    state->allowed = std::move(allowed);
    state->sources = std::move(sources);

    error_code error;
    state->acceptor.open(endpoint.protocol(), error);
    if (!error)
        state->acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        state->acceptor.bind(endpoint, error);
    if (!error)
        state->acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error)
        return {nullptr, "nie można nasłuchiwać na " + endpoint.address().to_string() + ":" +
                             std::to_string(endpoint.port()) +
                             " (strona stanu): " + listenFailure(error)};
    accept(*state);
    state->thread = std::thread([context = &state->context] { context->run(); });
    return {std::make_unique<StatusServer>(std::move(state)), {}};
}

void stopStatusServer(StatusServer &server)
{
    State &state = server.state();
    if (!state.thread.joinable())
        return;
    net::post(state.context, [&state] {
        state.stopped = true;
        error_code ignored;
        state.acceptor.close(ignored);
        state.pause.cancel();
        for (const auto &known : state.sessions) {
            if (auto session = known.lock())
                session->close();
        }
    });
    state.thread.join();
}

} // namespace server
