// The network side of "zglos-serwer serve": a listener that accepts
// connections while there are free slots (in all, and for the client's
// address), and one session a connection that does the TLS handshake (unless
// plain HTTP), reads each request within the limits, asks the request
// handler what to do, and writes the answer. Every handshake, read and write
// has a deadline, and everything a request can make the server hold is
// bounded, so a slow or endless peer can't hold a slot or memory; a report's
// answer waits for the group-commit writer's commit.
#pragma once

#include "server/metrics/metrics.hpp"
#include "server/net/ratelimit.hpp"
#include "server/net/slots.hpp"
#include "server/net/tls.hpp"
#include "server/store/sink.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// What all connections share. It must outlive every session: the
// io_contexts that run them finish before it goes away.
struct Service {
    Limits limits;
    std::optional<std::int64_t> deadlineSeconds;
    std::vector<boost::asio::ip::address> trustedProxies; // for plain HTTP
    CurrentTls *tls = nullptr;                            // null for plain HTTP
    RateLimiter *rateLimiter = nullptr;
    AddressSlots *slots = nullptr;
    ReportSink *writer = nullptr;
    Metrics *metrics = nullptr;        // where answers and refusals are counted, if anywhere
    std::atomic<bool> stopping{false}; // no keep-alive once set
    std::atomic<std::size_t> connections{0};
};

class Listener;

struct StartedListener {
    std::shared_ptr<Listener> listener; // empty when it could not listen
    std::string error;                  // Polish, naming the address
};

// Binds to `endpoint`, listens and starts accepting connections. The
// listener runs on the first of `contexts`; connections go to each in turn,
// every context being run by one thread of its own, so that a connection's
// handlers never need a lock or another thread's wake-up.
StartedListener startListener(std::span<boost::asio::io_context *const> contexts,
                              const boost::asio::ip::tcp::endpoint &endpoint, Service &service);

// Stops accepting and closes the connections that wait for a request (or
// for their TLS handshake); a request already coming in is still read and
// answered, a report still stored.
void stopListener(const std::shared_ptr<Listener> &listener);

// The client's address as recorded: the peer's own, or, when the peer is one
// of the `trusted` proxies, the last address in its X-Forwarded-For (the one
// that proxy saw), if that is an IP address. IPv4 addresses mapped into IPv6
// are written as IPv4.
std::string clientAddress(const boost::asio::ip::address &peer, std::string_view forwardedFor,
                          const std::vector<boost::asio::ip::address> &trusted);

// Why binding or listening on an address failed, in Polish.
std::string listenFailure(const boost::system::error_code &error);

} // namespace server
