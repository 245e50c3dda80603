#include "server/net/listener.hpp"

#include "server/base/handoff.hpp"
#include "server/base/oserror.hpp"
#include "server/base/plural.hpp"
#include "server/base/text.hpp"
#include "server/net/address.hpp"
#include "server/net/steering.hpp"
#include "server/net/wirebytes.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <thread>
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
// The listener's pause after a failed accept (out of file descriptors, say),
// before it tries again.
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

class Acceptor;

// One of a bounded number of places (the listener's connections, its
// lingering refused peers), taken before it is used, so that threads taking
// them at once never pass the bound together, and given back when it goes.
class ConnectionSlot
{
public:
    // A place of `taken`'s, if fewer than `bound` are taken.
    static std::optional<ConnectionSlot> take(std::atomic<std::size_t> &taken, std::size_t bound)
    {
        std::size_t now = taken.load();
        do {
            if (now >= bound)
                return std::nullopt;
        } while (!taken.compare_exchange_weak(now, now + 1));
        return ConnectionSlot(taken);
    }

    ConnectionSlot(ConnectionSlot &&other) noexcept : taken_(std::exchange(other.taken_, nullptr))
    {
    }
    ConnectionSlot &operator=(ConnectionSlot &&) = delete;
    ~ConnectionSlot()
    {
        if (taken_ != nullptr)
            --*taken_;
    }

private:
    explicit ConnectionSlot(std::atomic<std::size_t> &taken) : taken_(&taken) {}
    std::atomic<std::size_t> *taken_;
};

// Lets the listener's sockets, one a thread, share their port. Only
// sockets that all ask for it may share one, so a program already
// listening there without it still makes the bind fail.
error_code sharePort(tcp::acceptor &acceptor)
{
    int on = 1;
    if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

// Fails as binding would when another program listens on `endpoint`'s port
// sharing it (SO_REUSEPORT) too, as another of these servers would: a
// socket that does not ask to share the port can bind only where nothing
// is bound. Its own sockets then share the port among themselves alone.
error_code checkPortFree(const tcp::endpoint &endpoint)
{
    if (endpoint.port() == 0)
        return {}; // the kernel gives a port no socket shares
    net::io_context context;
    tcp::acceptor probe(context);
    error_code error;
    probe.open(endpoint.protocol(), error);
    if (!error)
        probe.set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        probe.bind(endpoint, error);
    return error;
}

// `answer` as a response of HTTP `version`, `keepAlive` or not.
http::response<http::string_body> responseOf(HttpResponse answer, unsigned version, bool keepAlive)
{
    http::response<http::string_body> response;
    response.version(version);
    response.result(static_cast<unsigned>(answer.status));
    response.set(http::field::content_type, answer.contentType);
    for (auto &[name, value] : answer.headers)
        response.set(name, value);
    response.body() = std::move(answer.body);
    response.keep_alive(keepAlive);
    response.prepare_payload();
    return response;
}

// `answer` as sent to a peer whose connection closes after it.
std::string closingAnswerBytes(const HttpResponse &answer)
{
    return wireBytes(responseOf(answer, 11, false));
}

// Leave for a client that waits for it to send its body.
constexpr std::string_view continueBytes = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

// What a listener's sessions share. It outlives every session: the
// io_contexts that run them are destroyed, and any session they still hold
// with them, before the rest of it.
struct Listener::Core {
    Core(ListenerSettings settings_, HttpHandler &handler_)
        : settings(std::move(settings_)), handler(handler_), slots(settings.limits.perAddress),
          steering(std::max(settings.threads, 1u))
    {
        if (settings.notAdmitted && settings.tls == nullptr)
            notAdmittedBytes = closingAnswerBytes(*settings.notAdmitted);
    }

    ListenerSettings settings;
    HttpHandler &handler;
    AddressSlots slots;
    std::string notAdmittedBytes;          // empty: a refused peer is closed unanswered
    std::atomic<std::size_t> lingering{0}; // refused peers reading their answer
    std::atomic<bool> stopping{false};     // no keep-alive once set
    // Slots under Limits::maxConnections: taken just before an accept,
    // given back once the connection has closed (or was not kept).
    std::atomic<std::size_t> slotsTaken{0};
    std::atomic<std::size_t> connections{0}; // sessions, for the figures
    std::atomic<bool> full{false};           // every slot was taken at the last look
    ConnectionSteering steering;             // which threads new connections go to
    // Gone in the reverse order: the threads (joined by then), the acceptor
    // and the guards before the io_contexts they use, and the io_contexts,
    // with any session they still hold, before what sessions use.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
    std::vector<std::shared_ptr<Acceptor>> acceptors; // one a context, on its thread
    std::vector<std::thread> threads;
};

namespace
{

using Core = Listener::Core;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;

// Runs `tasks`, all for connections of `context` (an io_context's
// execution_context), on its thread, in one hand-over.
void runOnContext(void *context, std::vector<HandoffBatch::Task> tasks)
{
    net::post(*static_cast<net::io_context *>(static_cast<net::execution_context *>(context)),
              [tasks = std::move(tasks)] {
                  for (const HandoffBatch::Task &task : tasks)
                      task();
              });
}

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
    std::chrono::steady_clock::time_point read; // when the request was read, for its answer time
    unsigned answerStatus = 0;                  // once answered
    bool answerKeepsAlive = false;
};

// What a connection's write sent, for it to go on from there.
enum class Sent {
    interim,      // leave to send the body: the body is read next
    answer,       // the answer: the connection is kept or closed as it says
    earlyRefusal, // a refusal before the request was read whole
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

    // Only `reading` has a parser: it is made as a request begins.
    enum class Phase { starting, handshake, reading, busy, closing };

public:
    Session(tcp::socket &&socket, const net::ip::address &peer, Core &core, TlsContext context,
            std::optional<AddressSlots::Hold> slot, ConnectionSlot connection)
        : connection_(std::move(connection)), core_(core), limits_(core.settings.limits),
          largestBody_(core.handler.largestBodyLimit(limits_.bodyBytes)),
          metrics_(core.settings.metrics), context_(std::move(context)), slot_(std::move(slot)),
          peer_(peer), stream_(makeStream(std::move(socket))),
          // Whatever a request sends that the parser has not taken yet (an
          // endless chunk extension or trailer, a chunk size padded with
          // zeros) waits here: this bound holds it to what a request may be.
          buffer_(limits_.headerBytes + largestBody_)
    {
        ++core_.connections;
    }

    ~Session() override { --core_.connections; }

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
            transport().expires_after(limits_.readTimeout);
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
        if (error && metrics_)
            metrics_->countTlsHandshakeFailure();
        if (error)
            return fail(error, "powitanie TLS");
        readRequest();
    }

    // A stop closes the connection only when nothing of a request has come.
    void onStop()
    {
        assert(phase_ != Phase::reading || parser_);
        bool idle = phase_ == Phase::handshake ||
                    (phase_ == Phase::reading && buffer_.size() == 0 && !parser_->got_some());
        if (!idle)
            return;
        stoppedWhileIdle_ = true;
        transport().cancel();
    }

    void readRequest()
    {
        if (core_.stopping)
            return close();
        request_ = {};
        target_.clear();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
        // The largest any path takes, so that the header's Content-Length
        // is judged against its own path's limit once the path is known.
        parser_->body_limit(largestBody_);
        phase_ = Phase::reading;
        transport().expires_after(limits_.readTimeout); // for the whole request
        parser_->eager(false);
        readHeader();
    }

    // The header and the body are read a part at a time, each part handed
    // to one of these two handlers, which are of one type: the stream's read
    // is made once for both, not once for a header's and once for a
    // message's read.
    void readHeader()
    {
        http::async_read_some(
            stream_, buffer_, *parser_,
            beast::bind_front_handler(&Session::onHeaderPart, this->shared_from_this()));
    }

    void onHeaderPart(error_code error, std::size_t)
    {
        if (!error && !parser_->is_header_done())
            return readHeader();
        onHeader(error);
    }

    void onHeader(error_code error)
    {
        // A Content-Length over every path's limit is refused with the
        // header read, in its path's words.
        if (error == http::error::body_limit)
            target_ = parser_->get().target();
        if (error)
            return onRead(error);
        const http::request<http::string_body> &header = parser_->get();
        request_.version = header.version();
        request_.keepAlive = header.keep_alive();
        request_.isHead = header.method() == http::verb::head;
        target_ = header.target();
        std::size_t bodyLimit = core_.handler.bodyLimit(target_, limits_.bodyBytes);
        if (parser_->content_length().value_or(0) > bodyLimit)
            return onRead(http::error::body_limit);
        parser_->body_limit(bodyLimit); // for a chunked body, counted as it comes
        // A client that waits for leave to send its body gets it at once.
        if (header.version() == 11 && !parser_->is_done() &&
            equalsIgnoringCase(header[http::field::expect], "100-continue")) {
            return write(std::string(continueBytes), Sent::interim); // in the request's time
        }
        readBody();
    }

    void readBody()
    {
        parser_->eager(true);
        readBodyPart();
    }

    void readBodyPart()
    {
        if (parser_->is_done())
            return onRead({});
        http::async_read_some(
            stream_, buffer_, *parser_,
            beast::bind_front_handler(&Session::onBodyPart, this->shared_from_this()));
    }

    void onBodyPart(error_code error, std::size_t)
    {
        if (error)
            return onRead(error);
        readBodyPart();
    }

    void onRead(error_code error)
    {
        phase_ = Phase::busy;
        request_.read = std::chrono::steady_clock::now();
        if (error == http::error::body_limit ||
            (error == http::error::buffer_overflow && parser_->is_header_done()))
            return refuse(RequestProblem::bodyTooLarge);
        if (error == http::error::header_limit || error == http::error::buffer_overflow)
            return refuse(RequestProblem::headersTooLarge);
        if (error == net::error::operation_aborted && stoppedWhileIdle_)
            return close();
        if (error && isHttpError(error) && error != http::error::end_of_stream &&
            error != http::error::partial_message)
            return refuse(RequestProblem::badHttp);
        if (error)
            return fail(error, "odczyt zapytania");
        handle(parser_->get());
    }

    void handle(const http::request<http::string_body> &request)
    {
        error_code ignored;
        HttpRequest asked{
            request.method_string(),
            request.target(),
            request[http::field::content_type],
            request.body(),
            {},
            peer_,
            currentUnixMicros(),
            request[http::field::host],
            request.count(http::field::host),
            request.version(),
            beast::get_lowest_layer(stream_).socket().local_endpoint(ignored).address(),
            [&request](std::string_view name) { return std::string_view(request[name]); }};
        auto [first, last] = request.equal_range("X-Forwarded-For");
        for (auto field = first; field != last; ++field) {
            if (!asked.forwardedFor.empty())
                asked.forwardedFor += ',';
            asked.forwardedFor += field->value();
        }
        core_.handler.handle(asked, responder());
    }

    // The handler may answer from another thread (the writer's, after its
    // commit): the answer is handed back to this connection's io_context,
    // whose work it holds until then, so that a stopping server still
    // answers every report. An answer given at once is sent at once; one
    // given within a HandoffBatch (the writer's, for a commit's answers)
    // goes with the batch's other answers for this thread. The work is let
    // go when the answer has been sent on, not when the handler lets go of
    // its respond.
    Respond responder()
    {
        std::optional work{
            net::prefer(stream_.get_executor(), net::execution::outstanding_work.tracked)};
        return [self = this->shared_from_this(), work](HttpResponse response) mutable {
            if (!work)
                return; // answered already
            auto held = std::move(*work);
            work.reset();
            auto sendIt = [self, held, response = std::move(response)]() mutable {
                self->send(std::move(response), Ending::asAsked);
            };
            if (HandoffBatch *batch = HandoffBatch::current())
                batch->hold(&net::query(held, net::execution::context), runOnContext,
                            std::move(sendIt));
            else
                net::dispatch(held, std::move(sendIt));
        };
    }

    void refuse(RequestProblem problem)
    {
        send(core_.handler.refuse(problem, target_), Ending::refusedEarly);
    }

    void send(HttpResponse answer, Ending ending)
    {
        if (answer.close && ending == Ending::asAsked)
            ending = Ending::close;
        request_.answerStatus = static_cast<unsigned>(answer.status);
        request_.answerKeepsAlive =
            ending == Ending::asAsked && request_.keepAlive && !core_.stopping;
        http::response<http::string_body> response =
            responseOf(std::move(answer), request_.version, request_.answerKeepsAlive);
        if (request_.isHead)
            response.body().clear(); // Content-Length still tells the GET's length
        transport().expires_after(limits_.readTimeout);
        write(wireBytes(response),
              ending == Ending::refusedEarly ? Sent::earlyRefusal : Sent::answer);
    }

    void write(std::string bytes, Sent what)
    {
        outgoing_ = std::move(bytes);
        net::async_write(
            stream_, net::buffer(outgoing_),
            beast::bind_front_handler(&Session::onSent, this->shared_from_this(), what));
    }

    void onSent(Sent what, error_code error, std::size_t)
    {
        if (what == Sent::interim)
            return error ? fail(error, "wysyłanie 100 Continue") : readBody();
        if (error)
            return fail(error, "wysyłanie odpowiedzi");
        if (metrics_)
            metrics_->countAnswer(
                request_.answerStatus,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - request_.read)
                    .count(),
                currentUnixMicros());
        if (what == Sent::earlyRefusal)
            return close(true);
        if (!request_.answerKeepsAlive)
            return close();
        readRequest();
    }

    // Ends the connection cleanly: TLS's close_notify, then the TCP end of
    // sending. With `drain`, what the peer still sends is read and dropped
    // for a while, so that closing with its data unread does not reset the
    // connection before it has read the answer.
    void close(bool drain = false)
    {
        phase_ = Phase::closing;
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
        writeLogLine(core_.settings.logName + "połączenie z " + peer_.to_string() + ": " + during +
                     ": " + error.message());
    }

    ConnectionSlot connection_; // given back last, once the socket has closed
    Core &core_;
    const Limits &limits_;
    std::size_t largestBody_; // the largest body any path takes
    Metrics *metrics_;
    TlsContext context_;                     // outlives the stream that uses it
    std::optional<AddressSlots::Hold> slot_; // none for a trusted proxy
    net::ip::address peer_;
    Stream stream_;
    beast::flat_buffer buffer_;
    Phase phase_ = Phase::starting;
    bool stoppedWhileIdle_ = false;
    std::optional<http::request_parser<http::string_body>> parser_;
    RequestState request_;
    std::string target_;   // the request's path, once its header is read
    std::string outgoing_; // what is being written: an answer, or leave to send a body
    std::size_t drained_ = 0;
};

// A peer refused at accept: it is sent the listener's fixed refusal, and
// its request is never read. While it reads the answer, what it sends is
// dropped a fixed chunk at a time, for a short while, so that closing with
// its request unread does not reset the connection before the answer is
// read. That while is given only to a peer that got a slot of its address,
// and to no more peers in all than the listener has slots; others are
// closed once the answer is written.
class RefusedPeer : public std::enable_shared_from_this<RefusedPeer>
{
public:
    RefusedPeer(tcp::socket &&socket, Core &core, std::optional<ConnectionSlot> linger,
                std::optional<AddressSlots::Hold> slot)
        : core_(core), stream_(std::move(socket)), linger_(std::move(linger)),
          slot_(std::move(slot))
    {
    }

    void run()
    {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->stream_.expires_after(self->core_.settings.limits.readTimeout);
            net::async_write(self->stream_, net::buffer(self->core_.notAdmittedBytes),
                             beast::bind_front_handler(&RefusedPeer::onWritten, self));
        });
    }

private:
    void onWritten(error_code error, std::size_t)
    {
        if (error)
            return;
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!linger_)
            return; // the socket closes with the last handler
        stream_.expires_after(lingerTime);
        dropSome();
    }

    void dropSome()
    {
        stream_.async_read_some(
            net::buffer(dropped_),
            beast::bind_front_handler(&RefusedPeer::onDropped, shared_from_this()));
    }

    void onDropped(error_code error, std::size_t bytes)
    {
        droppedBytes_ += bytes;
        if (!error && droppedBytes_ < lingerBytes)
            dropSome();
    }

    Core &core_;
    beast::tcp_stream stream_;
    std::optional<ConnectionSlot> linger_; // one of the lingering peers' places, if given
    std::optional<AddressSlots::Hold> slot_;
    std::array<char, 512> dropped_;
    std::size_t droppedBytes_ = 0;
};

// Accepts connections on its thread's own socket while there are free
// slots, runs each on that thread to its end, and remembers the sessions it
// started so that a stop can reach them. Every thread of a listener has one,
// on a socket of its own bound to the same port (SO_REUSEPORT): the kernel
// sends each new connection to one of them, as the listener's steering
// says, and no connection, nor its answer, is handed from thread to thread.
class Acceptor : public std::enable_shared_from_this<Acceptor>
{
public:
    Acceptor(Core &core, net::io_context &context)
        : core_(core), settings_(core.settings), acceptor_(context), pause_(context)
    {
    }

    std::string open(const tcp::endpoint &endpoint)
    {
        error_code error;
        acceptor_.open(endpoint.protocol(), error);
        if (!error)
            acceptor_.set_option(net::socket_base::reuse_address(true), error);
        if (!error)
            error = sharePort(acceptor_);
        if (!error)
            acceptor_.bind(endpoint, error);
        if (!error)
            acceptor_.listen(net::socket_base::max_listen_connections, error);
        // Accepting without waiting, so that a connection another thread's
        // socket took, or one that went away, is not waited for.
        if (!error)
            acceptor_.non_blocking(true, error);
        return error ? listenFailure(error) : std::string();
    }

    tcp::endpoint localEndpoint() const
    {
        error_code ignored;
        return acceptor_.local_endpoint(ignored);
    }

    // How many connections the kernel holds for this socket, unaccepted.
    std::size_t backlog() { return acceptor_.is_open() ? acceptQueueLength(listening()) : 0; }

    int listening() { return acceptor_.native_handle(); }

    void start()
    {
        net::dispatch(acceptor_.get_executor(),
                      beast::bind_front_handler(&Acceptor::waitForConnection, shared_from_this()));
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
    void waitForConnection()
    {
        if (stopped_)
            return;
        acceptor_.async_wait(
            tcp::acceptor::wait_read,
            beast::bind_front_handler(&Acceptor::onConnectionWaiting, shared_from_this()));
    }

    void onConnectionWaiting(error_code error)
    {
        if (stopped_)
            return;
        if (error)
            return retryAfterFailure(error);
        acceptWaiting();
    }

    // Accepts what waits on this socket, a few at a time so that the
    // thread's connections get their turns in between; a slot is taken
    // before each accept, so that threads accepting at once never pass the
    // listener's limit together.
    void acceptWaiting()
    {
        if (stopped_)
            return;
        for (std::size_t i = 0; i < acceptsInARow; ++i) {
            std::optional<ConnectionSlot> slot =
                ConnectionSlot::take(core_.slotsTaken, settings_.limits.maxConnections);
            if (!slot)
                return pauseWhileFull();
            if (core_.full.load(std::memory_order_relaxed))
                core_.full.store(false, std::memory_order_relaxed);
            error_code error;
            tcp::socket socket = acceptor_.accept(error);
            if (error == net::error::would_block || error == net::error::try_again)
                return waitForConnection();
            if (error == net::error::connection_aborted)
                continue; // gone before it was taken
            if (error)
                return retryAfterFailure(error);
            admit(std::move(socket), std::move(*slot));
        }
        // Even after a whole turn's accepts, several more turns' wait: a
        // burst, for more threads. (At one more turn's, the clumps that
        // hundreds of clients reconnecting make would keep every thread
        // awake at a load two could carry.)
        if (acceptQueueLength(listening()) >= burstTurns * acceptsInARow)
            core_.steering.widen(listening());
        net::post(acceptor_.get_executor(),
                  beast::bind_front_handler(&Acceptor::acceptWaiting, shared_from_this()));
    }

    void pauseWhileFull()
    {
        // Told once as the listener fills up, whichever thread finds it full.
        if (!core_.full.exchange(true) && settings_.metrics)
            settings_.metrics->countConnectionLimitReached();
        pauseThenAccept(settings_.fullPause);
    }

    void retryAfterFailure(const error_code &error)
    {
        // Out of file descriptors, say: accepting goes on after a pause.
        writeLogLine(settings_.logName + "błąd przyjmowania połączenia: " + error.message() +
                     "; ponawiam");
        pauseThenAccept(acceptRetryInterval);
    }

    void pauseThenAccept(std::chrono::milliseconds pause)
    {
        pause_.expires_after(pause);
        pause_.async_wait([self = shared_from_this()](error_code) { self->acceptWaiting(); });
    }

    // Starts a session for the connection just accepted, or refuses it.
    void admit(tcp::socket &&socket, ConnectionSlot &&connectionSlot)
    {
        error_code ignored;
        net::ip::address peer = unmapped(socket.remote_endpoint(ignored).address());
        if (settings_.admits && !settings_.admits(peer))
            return refuse(std::move(socket), peer); // it holds none of the listener's slots
        std::optional<AddressSlots::Hold> slot;
        if (settings_.limitPerAddress && !isUnslotted(peer)) {
            slot = core_.slots.take(peer, settings_.tls != nullptr);
            if (!slot) {
                socket.close(ignored); // that address holds all its slots already
                if (settings_.metrics)
                    settings_.metrics->countSlotRefusal();
                return;
            }
        }
        socket.set_option(tcp::no_delay(true), ignored);
        if (settings_.tls != nullptr)
            launch(std::make_shared<Session<TlsStream>>(std::move(socket), peer, core_,
                                                        settings_.tls->get(), std::move(slot),
                                                        std::move(connectionSlot)));
        else
            launch(std::make_shared<Session<PlainStream>>(std::move(socket), peer, core_, nullptr,
                                                          std::move(slot),
                                                          std::move(connectionSlot)));
    }

    // Tells a peer `admits` refused so, when the listener has an answer for
    // it, and closes its connection.
    void refuse(tcp::socket &&socket, const net::ip::address &peer)
    {
        if (core_.notAdmittedBytes.empty()) {
            error_code ignored;
            socket.close(ignored);
            return;
        }
        std::optional<AddressSlots::Hold> slot;
        if (settings_.limitPerAddress && !isUnslotted(peer))
            slot = core_.slots.take(peer, false);
        std::optional<ConnectionSlot> linger =
            slot || !settings_.limitPerAddress
                ? ConnectionSlot::take(core_.lingering, settings_.limits.maxConnections)
                : std::nullopt;
        if (!linger)
            slot.reset();
        std::make_shared<RefusedPeer>(std::move(socket), core_, std::move(linger), std::move(slot))
            ->run();
    }

    bool isUnslotted(const net::ip::address &peer) const
    {
        const auto &unslotted = settings_.unslotted;
        return std::find(unslotted.begin(), unslotted.end(), peer) != unslotted.end();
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

    static constexpr std::size_t acceptsInARow = 16;
    static constexpr std::size_t burstTurns = 4;
    Core &core_;
    const ListenerSettings &settings_;
    tcp::acceptor acceptor_;
    net::steady_timer pause_;
    bool stopped_ = false;
    static constexpr std::size_t minimumPruneAt = 64;
    std::vector<std::weak_ptr<Stoppable>> sessions_; // touched on this acceptor's thread only
    std::size_t pruneAt_ = minimumPruneAt;
};

// Makes each io_context's event loop (its epoll, wake-up and timer
// descriptors) now. Asio makes it when the first socket or timer lands on
// the context, and a failure then, out of descriptors, would be thrown on
// whichever thread made that socket. Empty, or why not in Polish.
std::string prepareEventLoops(const std::vector<std::unique_ptr<net::io_context>> &contexts)
{
    for (const auto &context : contexts) {
        try {
            net::steady_timer makesTheLoop(*context);
        } catch (const boost::system::system_error &error) {
            std::string reason = error.code().category() == boost::system::system_category()
                                     ? describeSystemError(error.code().value())
                                     : error.code().message();
            return "brak deskryptorów plików na " +
                   counted(static_cast<std::int64_t>(contexts.size()),
                           CountForms{"wątek sieciowy", "wątki sieciowe", "wątków sieciowych"}) +
                   " (" + reason +
                   "); podnieś limit otwartych plików (LimitNOFILE) albo zmniejsz --threads";
        }
    }
    return {};
}

// Runs `context` until it has no more work. An exception out of a handler
// is told and the context run again: a thread that dies silently would
// leave its connections unanswered, and one that ends the process would
// take every other connection with it.
void runReporting(net::io_context &context, const std::string &logName)
{
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception &error) {
            writeLogLine(logName + "nieoczekiwany błąd w wątku sieciowym: " + error.what() +
                         "; wątek działa dalej");
        }
    }
}

} // namespace

Listener::Listener(ListenerSettings settings, HttpHandler &handler)
    : core_(std::make_unique<Core>(std::move(settings), handler))
{
    for (unsigned i = 0; i < std::max(core_->settings.threads, 1u); ++i) {
        core_->contexts.push_back(std::make_unique<net::io_context>(1));
        // Each kept running until the stop.
        core_->keepRunning.push_back(net::make_work_guard(*core_->contexts.back()));
    }
}

Listener::~Listener()
{
    stop();
    join();
}

std::string Listener::open(const tcp::endpoint &endpoint)
{
    if (std::string error = prepareEventLoops(core_->contexts); !error.empty())
        return error;
    // Made once the loops are, as their sockets and timers need them.
    for (const auto &context : core_->contexts)
        core_->acceptors.push_back(std::make_shared<Acceptor>(*core_, *context));
    if (error_code taken = checkPortFree(endpoint))
        return listenFailure(taken);
    // The first socket's port, when the kernel chose it, for the others too.
    tcp::endpoint at = endpoint;
    for (const auto &acceptor : core_->acceptors) {
        if (std::string error = acceptor->open(at); !error.empty())
            return error;
        at = acceptor->localEndpoint();
    }
    return {};
}

tcp::endpoint Listener::localEndpoint() const
{
    return core_->acceptors.empty() ? tcp::endpoint() : core_->acceptors.front()->localEndpoint();
}

void Listener::start()
{
    std::vector<int> sockets;
    for (const auto &acceptor : core_->acceptors) {
        sockets.push_back(acceptor->listening());
        acceptor->start();
    }
    for (const auto &context : core_->contexts)
        core_->threads.emplace_back([context = context.get(), core = core_.get()] {
            runReporting(*context, core->settings.logName);
        });
    if (std::string error = core_->steering.start(std::move(sockets), core_->threads);
        !error.empty())
        writeLogLine(core_->settings.logName + error);
}

void Listener::stop()
{
    if (core_->stopping.exchange(true))
        return;
    // Its watch reads the sockets, closed next on their threads.
    core_->steering.stop();
    for (const auto &acceptor : core_->acceptors)
        acceptor->stop();
    for (auto &guard : core_->keepRunning)
        guard.reset();
}

void Listener::join()
{
    for (std::thread &thread : core_->threads)
        if (thread.joinable())
            thread.join();
}

void Listener::afterRequestsSoFar(std::function<void()> then)
{
    // Each thread runs one posted step after what it runs now; the last of
    // them to run calls `then`.
    auto left = std::make_shared<std::atomic<std::size_t>>(core_->contexts.size());
    auto shared = std::make_shared<std::function<void()>>(std::move(then));
    for (const auto &context : core_->contexts)
        net::post(*context, [left, shared] {
            if (left->fetch_sub(1) == 1)
                (*shared)();
        });
}

const std::atomic<std::size_t> &Listener::connections() const
{
    return core_->connections;
}

unsigned Listener::activeThreads() const
{
    return core_->steering.active();
}

unsigned Listener::threads() const
{
    return static_cast<unsigned>(core_->contexts.size());
}

std::size_t Listener::acceptBacklog() const
{
    if (core_->stopping)
        return 0; // the sockets close on their threads
    std::size_t waiting = 0;
    for (const auto &acceptor : core_->acceptors)
        waiting += acceptor->backlog();
    return waiting;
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
