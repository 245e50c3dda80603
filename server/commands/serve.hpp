// "zglos-serwer serve": the daemon that takes contestants' reports over
// HTTPS (or plain HTTP behind a local reverse proxy) and stores each in the
// reports database before acknowledging it. This module reads the options
// into a checked ServeConfig and hands it to the running server
// (service/server.hpp), which runs until SIGTERM.
#pragma once

#include "server/base/options.hpp"
#include "server/service/server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace server
{

// Reads the serve subcommand's arguments into a configuration, checking each
// value and how they go together (TLS files or --http, --http only on a
// loopback address, --trusted-proxy only with --http, the two listeners on
// different ports or addresses).
ParsedConfig<ServeConfig> parseServeConfig(std::span<const std::string> args);

// "127.0.0.1:8443", "[::1]:443": an IP address and a port; nothing otherwise.
std::optional<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text);

// Runs "zglos-serwer serve ..." with the arguments after the subcommand's
// name and gives the exit status: 0 after SIGTERM, 1 when it cannot start,
// 2 for a usage error.
int runServe(std::span<const std::string> args);

} // namespace server
