#include "server/net/listener.hpp"

#include "server/base/text.hpp"
#include "server/net/address.hpp"
#include "server/net/http.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>

namespace server
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace
{

// After a refusal sent before the request was read whole, what the peer
// still sends is read and dropped for a while, so that closing with unread
// data does not reset the connection before the peer has read the refusal.
constexpr std::chrono::seconds lingerTime{2};
constexpr std::size_t lingerBytes = 64 * 1024;
constexpr std::size_t lingerChunk = 4096;
constexpr std::chrono::seconds tlsShutdownTime{2};
// Pauses of the listener: while all slots are taken, and after a failed accept
// (out of file descriptors, say), before it tries again.
constexpr std::chrono::milliseconds slotPollInterval{5};
constexpr std::chrono::milliseconds acceptRetryInterval{100};

// Errors that are how connections end on the Internet, not worth a log line:
// the peer left, the deadline passed, the TLS handshake or records were bad.
bool isRoutine(const error_code &error)
{
    return error == http::error::end_of_stream || error == http::error::partial_message ||
           error == net::error::operation_aborted || error == beast::error::timeout ||
           error == net::error::eof || error == net::error::connection_reset ||
           error == net::error::broken_pipe || error == net::error::not_connected ||
           error == ssl::error::stream_truncated ||
           error.category() == net::error::get_ssl_category();
}

bool isHttpError(const error_code &error)
{
    return &error.category() == &http::make_error_code(http::error::bad_method).category();
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;

// A connection as the listener sees it when the server stops.
class Stoppable
{
public:
    virtual ~Stoppable() = default;
    // Closes the connection if it is waiting for a request or in its TLS
    // handshake; safe to call from any thread.
    virtual void closeIfIdle() = 0;
};

// What the answer to one request needs to know of it; fresh for each
// request, so nothing of one request leaks into the answer to the next.
struct RequestState {
    unsigned version = 11;
    bool keepAlive = false;
    bool isHead = false;
    std::string address;
    UnixMicros received = 0;
    std::chrono::steady_clock::time_point read; // when the request was read, for its answer time
};

// How a connection goes on after an answer.
enum class Ending {
    asAsked,      // kept alive if the request asked for it
    close,        // closed, the request having been read whole
    refusedEarly, // closed, the request not read whole: what follows is drained
};

// One connection, from the handshake to the close; it owns its stream, and a
// fresh parser and request state for each request.
template <class Stream>
class Session : public Stoppable, public std::enable_shared_from_this<Session<Stream>>
{
    static constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

    enum class Phase { handshake, reading, busy };

public:
    Session(tcp::socket &&socket, const net::ip::address &peer, Service &service,
            TlsContext context, std::optional<AddressSlots::Hold> slot)
        : service_(service), context_(std::move(context)), slot_(std::move(slot)), peer_(peer),
          stream_(makeStream(std::move(socket))),
          // Whatever a request sends that the parser has not taken yet (an
          // endless chunk extension or trailer, a chunk size padded with
          // zeros) waits here: this bound holds it to what a request may be.
          buffer_(service.limits.headerBytes + service.limits.bodyBytes)
    {
        ++service_.connections;
    }

    ~Session() override { --service_.connections; }

    void run()
    {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&Session::begin, this->shared_from_this()));
    }

    void closeIfIdle() override
    {
        net::post(stream_.get_executor(),
                  beast::bind_front_handler(&Session::onStop, this->shared_from_this()));
    }

private:
    Stream makeStream(tcp::socket &&socket)
    {
        if constexpr (isTls)
            return Stream(std::move(socket), *context_);
        else
            return Stream(std::move(socket));
    }

    beast::tcp_stream &transport() { return beast::get_lowest_layer(stream_); }

    void begin()
    {
        if constexpr (isTls) {
            phase_ = Phase::handshake;
            transport().expires_after(service_.limits.readTimeout);
            stream_.async_handshake(
                ssl::stream_base::server,
                beast::bind_front_handler(&Session::onHandshake, this->shared_from_this()));
        } else {
            readRequest();
        }
    }

    void onHandshake(error_code error)
    {
        if (slot_)
            slot_->handshakeEnded();
        if (error && service_.metrics)
            service_.metrics->countTlsHandshakeFailure();
        if (error)
            return fail(error, "powitanie TLS");
        readRequest();
    }

    // A stop closes the connection only when nothing of a request has come.
    void onStop()
    {
        bool idle = phase_ == Phase::handshake ||
                    (phase_ == Phase::reading && buffer_.size() == 0 && !parser_->got_some());
        if (!idle)
            return;
        stoppedWhileIdle_ = true;
        transport().cancel();
    }

    void readRequest()
    {
        if (service_.stopping)
            return close();
        request_ = {};
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(service_.limits.headerBytes));
        parser_->body_limit(service_.limits.bodyBytes);
        phase_ = Phase::reading;
        transport().expires_after(service_.limits.readTimeout); // for the whole request
        http::async_read_header(
            stream_, buffer_, *parser_,
            beast::bind_front_handler(&Session::onHeader, this->shared_from_this()));
    }

    void onHeader(error_code error, std::size_t)
    {
        if (error)
            return onRead(error, 0);
        const http::request<http::string_body> &header = parser_->get();
        request_.version = header.version();
        request_.keepAlive = header.keep_alive();
        request_.isHead = header.method() == http::verb::head;
        // A client that waits for leave to send its body gets it at once.
        if (header.version() == 11 && !parser_->is_done() &&
            beast::iequals(header[http::field::expect], "100-continue")) {
            interim_ = {http::status::continue_, 11};
            return http::async_write(
                stream_, interim_,
                beast::bind_front_handler(&Session::onContinueSent, this->shared_from_this()));
        }
        readBody();
    }

    void onContinueSent(error_code error, std::size_t)
    {
        if (error)
            return fail(error, "wysyłanie 100 Continue");
        readBody();
    }

    void readBody()
    {
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::onRead, this->shared_from_this()));
    }

    void onRead(error_code error, std::size_t)
    {
        phase_ = Phase::busy;
        request_.read = std::chrono::steady_clock::now();
        if (error == http::error::body_limit ||
            (error == http::error::buffer_overflow && parser_->is_header_done()))
            return send(bodyTooLargeReply(), Ending::refusedEarly);
        if (error == http::error::header_limit || error == http::error::buffer_overflow)
            return send(headersTooLargeReply(), Ending::refusedEarly);
        if (error == net::error::operation_aborted && stoppedWhileIdle_)
            return close();
        if (error && isHttpError(error) && error != http::error::end_of_stream &&
            error != http::error::partial_message)
            return send(badRequestReply(), Ending::refusedEarly);
        if (error)
            return fail(error, "odczyt zapytania");
        handle(parser_->get());
    }

    void handle(const http::request<http::string_body> &request)
    {
        std::string forwardedFor;
        if (!service_.trustedProxies.empty()) {
            auto [first, last] = request.equal_range("X-Forwarded-For");
            for (auto field = first; field != last; ++field) {
                if (!forwardedFor.empty())
                    forwardedFor += ',';
                forwardedFor += field->value();
            }
        }
        request_.address = clientAddress(peer_, forwardedFor, service_.trustedProxies);
        request_.received = currentUnixMicros();

        // A client over its rate that kept its connection would still hold a slot.
        if (std::int64_t wait = service_.rateLimiter->take(request_.address, request_.received)) {
            if (service_.metrics)
                service_.metrics->countRateRefusal();
            return send(tooManyRequestsReply(wait), Ending::close);
        }
        Decision decision = handleRequest({request.method_string(), request.target(),
                                           request[http::field::content_type], request.body()});
        switch (decision.action) {
        case Action::reply:
            return send(std::move(decision.reply));
        case Action::storeReport:
            return store(std::move(decision.sha256));
        case Action::checkHealth:
            return checkHealth();
        }
    }

    // The writer's completion runs on its own thread: it hands the outcome
    // back to this connection's io_context, and holds that context's work
    // until then, so that a stopping server still answers every report.
    template <class Outcome> auto backOnOwnThread(void (Session::*then)(Outcome))
    {
        auto work = net::prefer(stream_.get_executor(), net::execution::outstanding_work.tracked);
        return [self = this->shared_from_this(), work, then](Outcome outcome) {
            net::post(work, [self, then, outcome = std::move(outcome)]() mutable {
                ((*self).*then)(std::move(outcome));
            });
        };
    }

    void store(std::string sha256)
    {
        NewReport report{std::move(sha256), request_.received, request_.address, Channel::https};
        service_.writer->submit(std::move(report),
                                backOnOwnThread<StoreOutcome>(&Session::onStored));
    }

    void onStored(StoreOutcome outcome)
    {
        if (!outcome.error.empty())
            return send(storageFailedReply());
        send(acceptedReply(outcome.number, request_.received, service_.deadlineSeconds));
    }

    void checkHealth() { service_.writer->checkHealth(backOnOwnThread<bool>(&Session::onHealth)); }

    void onHealth(bool writable) { send(healthReply(writable)); }

    void send(Reply reply, Ending ending = Ending::asAsked)
    {
        response_ = {};
        response_.version(request_.version);
        response_.result(static_cast<unsigned>(reply.status));
        response_.set(http::field::content_type, "text/plain; charset=utf-8");
        if (!reply.allow.empty())
            response_.set(http::field::allow, reply.allow);
        if (reply.retryAfter)
            response_.set(http::field::retry_after, std::to_string(*reply.retryAfter));
        response_.body() = std::move(reply.body);
        response_.keep_alive(ending == Ending::asAsked && request_.keepAlive && !service_.stopping);
        response_.prepare_payload();
        if (request_.isHead)
            response_.body().clear(); // Content-Length still tells the GET's length
        transport().expires_after(service_.limits.readTimeout);
        http::async_write(stream_, response_,
                          beast::bind_front_handler(&Session::onWrite, this->shared_from_this(),
                                                    ending == Ending::refusedEarly));
    }

    void onWrite(bool refusedEarly, error_code error, std::size_t)
    {
        if (error)
            return fail(error, "wysyłanie odpowiedzi");
        if (service_.metrics)
            service_.metrics->countAnswer(
                response_.result_int(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - request_.read)
                    .count(),
                currentUnixMicros());
        if (refusedEarly)
            return close(true);
        if (!response_.keep_alive())
            return close();
        readRequest();
    }

    // Ends the connection cleanly: TLS's close_notify, then the TCP end of
    // sending. With `drain`, what the peer still sends is read and dropped
    // for a while, so that closing with its data unread does not reset the
    // connection before it has read the answer.
    void close(bool drain = false)
    {
        if constexpr (isTls) {
            // Our close_notify goes out, but the peer's is not waited for:
            // the exchange is complete, and waiting would only hold the slot.
            SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
            transport().expires_after(tlsShutdownTime);
            stream_.async_shutdown(
                beast::bind_front_handler(&Session::onShutdown, this->shared_from_this(), drain));
        } else {
            onShutdown(drain, {});
        }
    }

    void onShutdown(bool drain, error_code error)
    {
        if (error)
            return fail(error, "zamykanie TLS");
        error_code ignored;
        transport().socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!drain)
            return; // the socket closes when the last handler lets go of the session
        transport().expires_after(lingerTime);
        drainSome();
    }

    void drainSome()
    {
        buffer_.clear();
        transport().async_read_some(
            buffer_.prepare(std::min(lingerChunk, buffer_.max_size())),
            beast::bind_front_handler(&Session::onDrained, this->shared_from_this()));
    }

    void onDrained(error_code error, std::size_t bytes)
    {
        drained_ += bytes;
        if (!error && drained_ < lingerBytes)
            drainSome();
    }

    // The one place where a connection's errors are told; the usual ways a
    // connection ends are not.
    void fail(const error_code &error, const char *during)
    {
        if (isRoutine(error))
            return;
        writeLogLine("połączenie z " + peer_.to_string() + ": " + during + ": " + error.message());
    }

    Service &service_;
    TlsContext context_;                     // outlives the stream that uses it
    std::optional<AddressSlots::Hold> slot_; // none for a trusted proxy
    net::ip::address peer_;
    Stream stream_;
    beast::flat_buffer buffer_;
    Phase phase_ = Phase::reading;
    bool stoppedWhileIdle_ = false;
    std::optional<http::request_parser<http::string_body>> parser_;
    RequestState request_;
    http::response<http::empty_body> interim_;
    http::response<http::string_body> response_;
    std::size_t drained_ = 0;
};

} // namespace

class Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(std::span<net::io_context *const> contexts, Service &service)
        : contexts_(contexts.begin(), contexts.end()), service_(service),
          acceptor_(*contexts.front()), pause_(*contexts.front())
    {
    }

    std::string open(const tcp::endpoint &endpoint)
    {
        error_code error;
        acceptor_.open(endpoint.protocol(), error);
        if (!error)
            acceptor_.set_option(net::socket_base::reuse_address(true), error);
        if (!error)
            acceptor_.bind(endpoint, error);
        if (!error)
            acceptor_.listen(net::socket_base::max_listen_connections, error);
        return error ? listenFailure(error) : std::string();
    }

    void start()
    {
        net::dispatch(acceptor_.get_executor(),
                      beast::bind_front_handler(&Listener::accept, shared_from_this()));
    }

    void stop()
    {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            self->stopped_ = true;
            error_code ignored;
            self->acceptor_.close(ignored);
            self->pause_.cancel();
            self->closeIdleSessions();
        });
    }

private:
    void accept()
    {
        if (stopped_)
            return;
        if (service_.connections.load() >= service_.limits.maxConnections) {
            if (!full_ && service_.metrics)
                service_.metrics->countConnectionLimitReached();
            full_ = true;
            return pauseThenAccept(slotPollInterval);
        }
        full_ = false;
        net::io_context &next = *contexts_[nextContext_++ % contexts_.size()];
        acceptor_.async_accept(next,
                               beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
    }

    void pauseThenAccept(std::chrono::milliseconds pause)
    {
        pause_.expires_after(pause);
        pause_.async_wait([self = shared_from_this()](error_code) { self->accept(); });
    }

    void onAccept(error_code error, tcp::socket socket)
    {
        if (stopped_)
            return;
        if (error) {
            // Out of file descriptors, say: accepting goes on after a pause.
            writeLogLine("błąd przyjmowania połączenia: " + error.message() + "; ponawiam");
            return pauseThenAccept(acceptRetryInterval);
        }
        error_code ignored;
        net::ip::address peer = unmapped(socket.remote_endpoint(ignored).address());
        std::optional<AddressSlots::Hold> slot;
        if (service_.slots != nullptr && !isTrustedProxy(peer)) {
            slot = service_.slots->take(peer, service_.tls != nullptr);
            if (!slot) {
                socket.close(ignored); // that address holds all its slots already
                if (service_.metrics)
                    service_.metrics->countSlotRefusal();
                return accept();
            }
        }
        socket.set_option(tcp::no_delay(true), ignored);
        if (service_.tls != nullptr)
            launch(std::make_shared<Session<TlsStream>>(std::move(socket), peer, service_,
                                                        service_.tls->get(), std::move(slot)));
        else
            launch(std::make_shared<Session<PlainStream>>(std::move(socket), peer, service_,
                                                          nullptr, std::move(slot)));
        accept();
    }

    bool isTrustedProxy(const net::ip::address &peer) const
    {
        const auto &proxies = service_.trustedProxies;
        return std::find(proxies.begin(), proxies.end(), peer) != proxies.end();
    }

    // Runs `session`, remembered so that a stop can reach it. Sessions that
    // have ended are forgotten each time the list has doubled.
    template <class Session> void launch(const std::shared_ptr<Session> &session)
    {
        if (sessions_.size() >= pruneAt_) {
            std::erase_if(sessions_, [](const auto &weak) { return weak.expired(); });
            pruneAt_ = std::max(minimumPruneAt, 2 * sessions_.size());
        }
        sessions_.push_back(session);
        session->run();
    }

    void closeIdleSessions()
    {
        for (const std::weak_ptr<Stoppable> &weak : sessions_)
            if (std::shared_ptr<Stoppable> session = weak.lock())
                session->closeIfIdle();
        sessions_.clear();
    }

    std::vector<net::io_context *> contexts_;
    std::size_t nextContext_ = 0;
    Service &service_;
    tcp::acceptor acceptor_;
    net::steady_timer pause_;
    bool stopped_ = false;
    bool full_ = false; // every slot was taken at the last look
    static constexpr std::size_t minimumPruneAt = 64;
    std::vector<std::weak_ptr<Stoppable>> sessions_; // touched on the listener's thread only
    std::size_t pruneAt_ = minimumPruneAt;
};

StartedListener startListener(std::span<net::io_context *const> contexts,
                              const tcp::endpoint &endpoint, Service &service)
{
    auto listener = std::make_shared<Listener>(contexts, service);
    if (std::string error = listener->open(endpoint); !error.empty())
        return {nullptr, error};
    listener->start();
    return {std::move(listener), {}};
}

void stopListener(const std::shared_ptr<Listener> &listener)
{
    listener->stop();
}

std::string clientAddress(const net::ip::address &peer, std::string_view forwardedFor,
                          const std::vector<net::ip::address> &trusted)
{
    net::ip::address own = unmapped(peer);
    if (std::find(trusted.begin(), trusted.end(), own) == trusted.end())
        return own.to_string();
    std::string_view last =
        forwardedFor.substr(std::min(forwardedFor.size(), forwardedFor.rfind(',') + 1));
    error_code error;
    net::ip::address forwarded = net::ip::make_address(trimmed(last), error);
    return error ? own.to_string() : unmapped(forwarded).to_string();
}

std::string listenFailure(const error_code &error)
{
    if (error == net::error::address_in_use)
        return "adres jest już zajęty przez inny program";
    if (error == net::error::access_denied)
        return "brak uprawnień (porty poniżej 1024 wymagają CAP_NET_BIND_SERVICE)";
    if (error == boost::system::errc::address_not_available)
        return "ten adres nie należy do tego komputera";
    return error.message();
}

} // namespace server
