// The checkpoint subcommand: a checkpoint (evidence/checkpoint.hpp) made
// afterwards from the database, for a moment the running server did not sign
// one at (it had no key then, or was not running at the deadline). It is
// marked as made afterwards, with the time it was made: it vouches only for
// the database as it is now, not for what the server held at that moment.
#pragma once

#include "server/base/clock.hpp"
#include "server/base/options.hpp"

#include <span>
#include <string>

namespace server
{

struct CheckpointConfig {
    std::string databasePath;
    ZonedTime at;
    std::string keyPath; // the private key the database's chain is under
};

// Reads the subcommand's arguments: --db FILE, --at TIME (ISO 8601 with an
// offset) and --receipt-key FILE.
ParsedConfig<CheckpointConfig> parseCheckpointConfig(std::span<const std::string> args);

// Writes the signed checkpoint to standard output and gives the exit status:
// 0, or 1 when the database or key can't be read, the key is not the
// chain's or the chain is broken.
int makeCheckpoint(const CheckpointConfig &config);

// Runs "zglos-serwer checkpoint ...": makeCheckpoint's status, or 2 for a
// usage error.
int runCheckpoint(std::span<const std::string> args);

} // namespace server
