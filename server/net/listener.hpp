// One HTTP listener, as each of serve's ports runs one: it accepts
// connections while there are free slots (in all, and for the client's
// address), pausing while every slot is taken, and runs one session a
// connection that does the TLS handshake (unless plain HTTP), reads each
// request within the limits, hands it to the port's handler and writes the
// answer. Every handshake, read and write has a deadline, and everything a
// request can make the server hold is bounded, so a slow or endless peer
// can't hold a slot or memory. Each of its threads accepts on a socket of
// its own (all bound to the port) and runs what it accepted to the end, so
// that a connection and its answer never wait for another thread's wake-up;
// new connections go to as few of the threads as the load needs.
// Each listener has its own threads, limits,
// slots and counters: a flood on one port does not reach another. What a
// port answers is all in its handler; the listener knows no path.
#pragma once

#include "server/base/clock.hpp"
#include "server/metrics/metrics.hpp"
#include "server/net/handler.hpp"
#include "server/net/slots.hpp"
#include "server/net/tls.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server
{

// Limits against abuse, per request and per connection.
struct Limits {
    std::size_t headerBytes = 4096;
    std::size_t bodyBytes = 1024;
    std::chrono::seconds readTimeout{10}; // a handshake, a whole request, a reply
    std::size_t maxConnections = 1000;
    SlotLimits perAddress; // not for trusted proxies, which carry many clients
};

struct ListenerSettings {
    Limits limits;
    bool limitPerAddress = true; // per-address slots (Limits::perAddress)
    unsigned threads = 1;
    // How often it looks again for a free slot while every one is taken.
    std::chrono::milliseconds fullPause{5};
    CurrentTls *tls = nullptr; // null for plain HTTP
    // Peers that hold no per-address slot: proxies that carry many clients.
    std::vector<boost::asio::ip::address> unslotted;
    // Decides at accept, before a byte is read, whether a peer may connect
    // at all; everyone may when empty.
    std::function<bool(const boost::asio::ip::address &)> admits;
    // What a peer that `admits` refuses is told, written at accept without
    // reading its request, before its connection closes (plain HTTP only: a
    // TLS listener closes unanswered). None: it is closed unanswered. A
    // refused peer holds none of the listener's slots; while it reads the
    // answer it holds one of its address's (Limits::perAddress), when the
    // listener has them.
    std::optional<HttpResponse> notAdmitted;
    Metrics *metrics = nullptr; // where answers and refusals are counted, if anywhere
    std::string logName;        // begins its log lines, such as "strona stanu: "
};

class Listener
{
public:
    struct Core;

    // A listener that answers with `handler`, which must outlive it. It runs
    // on threads of its own, one io_context each, so that a connection's
    // handlers never need a lock or another thread's wake-up.
    Listener(ListenerSettings settings, HttpHandler &handler);
    // Stops and waits for the threads.
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Makes what each of its threads needs (their event loops' descriptors),
    // so that a shortage is found now and not once connections come, then
    // binds a socket a thread to `endpoint` (the port shared among them
    // alone) and listens; empty, or why not in Polish.
    std::string open(const boost::asio::ip::tcp::endpoint &endpoint);

    // Starts accepting, once open. An exception out of a connection's
    // handler is told in the log and its thread goes on.
    void start();

    // Where it listens, once open (with its port, when asked for port 0).
    boost::asio::ip::tcp::endpoint localEndpoint() const;

    // Stops accepting, ends keep-alive and closes the connections that wait
    // for a request (or for their TLS handshake); a request already coming
    // in is still read and answered. Safe from any thread.
    void stop();

    // Waits until every connection has ended and the threads are done; call
    // after stop.
    void join();

    // Calls `then`, on one of the listener's threads, once each of them has
    // finished what it was running at this call. A request is stamped with
    // its time and handed to the handler in one go, so by then every request
    // stamped before this call has reached the handler, however long its
    // thread was kept from running. Call once started; a stopping listener
    // still gets there before join returns.
    void afterRequestsSoFar(std::function<void()> then);

    // Connections open now.
    const std::atomic<std::size_t> &connections() const;

    // The threads new connections go to now: as few as the load needs
    // (see steering.hpp). Safe from any thread.
    unsigned activeThreads() const;
    // All of them.
    unsigned threads() const;

    // Connections the kernel has set up that wait to be accepted, on all
    // the listener's sockets: those past its slots while every one is
    // taken. Safe from any thread.
    std::size_t acceptBacklog() const;

private:
    std::unique_ptr<Core> core_;
};

// How every message shows a listening address: "127.0.0.1:9100", and an
// IPv6 address in brackets, "[::1]:9100", as --listen takes it, so that its
// last colon is the port's.
inline std::string endpointText(const boost::asio::ip::tcp::endpoint &endpoint)
{
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6())
        host = "[" + host + "]";
    return host + ":" + std::to_string(endpoint.port());
}

// Why binding or listening on an address failed, in Polish.
std::string listenFailure(const boost::system::error_code &error);

} // namespace server
