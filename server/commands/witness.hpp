// "zglos-serwer witness": a transparency log witness that an independent
// party runs beside a contest (a partner university, the jury's chair). It
// keeps, for each log it is told to trust, the last checkpoint it cosigned,
// and cosigns a new one only when a consistency proof shows that it extends
// that one, so that a log cannot show two histories to people who require
// its cosignature. This module reads the options, opens the key, the record
// and the TLS files, and runs the port until SIGTERM; SIGHUP reloads the
// certificate.
#pragma once

#include "server/base/options.hpp"
#include "server/tlog/note.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <span>
#include <string>
#include <vector>

namespace server
{

struct WitnessConfig {
    std::string name; // the witness's key name, on its cosignatures
    std::string witnessKeyPath;
    std::string databasePath; // its record of what it cosigned
    boost::asio::ip::tcp::endpoint listen;
    std::string certPath; // empty with plainHttp
    std::string keyPath;
    bool plainHttp = false;
    std::vector<NoteVerifier> logs; // the logs it cosigns for
};

ParsedConfig<WitnessConfig> parseWitnessConfig(std::span<const std::string> args);

// Runs "zglos-serwer witness ...". Exit status 0 after SIGTERM or SIGINT, 1
// when it could not start, 2 for a usage error.
int runWitness(std::span<const std::string> args);

} // namespace server
