// The check-receipt subcommand: tells a jury whether a receipt that a
// contestant shows (the two lines of serve's answer, pasted or typed from a
// photograph) was signed by the stage's key for a given checksum.
#pragma once

#include "server/base/clock.hpp"
#include "server/base/options.hpp"

#include <optional>
#include <span>
#include <string>

namespace server
{

struct CheckReceiptConfig {
    std::string publicKeyPath;
    std::optional<std::string> checksum; // lower case; else taken from the pasted text
    std::string answerPath;              // empty: standard input
    std::optional<ZonedTime> deadline;   // --deadline: to say whether it came by it
    std::string checkpointPath;          // --checkpoint: the deadline from its "termin"
};

// Reads check-receipt's arguments: --public-key FILE, --checksum HEX (64
// hexadecimal digits, either case) and at most one file with the answer.
ParsedConfig<CheckReceiptConfig> parseCheckReceiptConfig(std::span<const std::string> args);

// Runs "zglos-serwer check-receipt ..." and gives the exit status: 0 when
// the receipt is genuine, 1 when it is not (or its code is damaged), 2 for a
// usage error or what could not be read.
int runCheckReceipt(std::span<const std::string> args);

} // namespace server
