// "zglos-serwer serve": the daemon that takes contestants' reports over
// HTTPS (or plain HTTP behind a local reverse proxy) and stores each in the
// reports database before acknowledging it. This module reads the options,
// opens what the server needs (reporting a failure once, in Polish), and runs
// the network and the writer until SIGTERM; SIGHUP reloads the certificate.
#pragma once

#include "server/net/listener.hpp"
#include "server/status/access.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace server
{

struct ServeConfig {
    std::string databasePath;
    boost::asio::ip::tcp::endpoint listen;
    std::string certPath; // empty with plainHttp
    std::string keyPath;
    bool plainHttp = false;
    std::vector<boost::asio::ip::address> trustedProxies;
    std::optional<ZonedTime> deadline;
    // The private key that signs receipts and makes the database's chain
    // its own; empty: answers without a receipt.
    std::string receiptKeyPath;
    Limits limits;
    std::int64_t ratePerMinute = 1200;
    unsigned threads = 0; // 0: one per core
    // The organizers' status page and metrics, plain HTTP; off when empty.
    std::optional<boost::asio::ip::tcp::endpoint> statusListen;
    std::vector<AddressRange> statusAllowed = loopbackRanges();
    std::vector<std::string> statusHosts; // names it answers besides its addresses, lower case
    // The file with the phone's webhook signing key; the SMS webhook
    // (POST /api/v1/sms) is off when empty.
    std::string smsWebhookKeyPath;
};

struct ParsedServeConfig {
    ServeConfig config;
    bool help = false;
    std::string error; // a usage error, a line without its line feed
};

// Reads the serve subcommand's arguments into a configuration, checking each
// value and how they go together (TLS files or --http, --http only on a
// loopback address, --trusted-proxy only with --http, the two listeners on
// different ports or addresses).
ParsedServeConfig parseServeConfig(std::span<const std::string> args);

// "127.0.0.1:8443", "[::1]:443": an IP address and a port; nothing otherwise.
std::optional<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

// Runs "zglos-serwer serve ..." with the arguments after the subcommand's
// name and gives the exit status: 0 after SIGTERM, 1 when it cannot start,
// 2 for a usage error.
int runServe(std::span<const std::string> args);

} // namespace server
