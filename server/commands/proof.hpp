// The proof subcommand: the offline proof (tlog-proof) that one report is in
// the log's tree as a checkpoint commits to it, for a contestant or the
// jury to check without the server: the report's receipt text in the
// `extra` field, its leaf index (its place in number order; number − 1),
// the audit path, and the checkpoint note with whatever cosignatures it
// carries. The checkpoint is the newest the server stored, with its
// witnesses' lines, or the one in a given file.
#pragma once

#include "server/base/options.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace server
{

struct ProofConfig {
    std::string databasePath;
    std::int64_t number = 0;
    std::string checkpointPath; // empty: the newest stored
};

// Reads --db FILE, --number N and the optional --checkpoint FILE.
ParsedConfig<ProofConfig> parseProofConfig(std::span<const std::string> args);

// Writes the proof to standard output and gives the exit status: 0, or 1
// when the database or the checkpoint can't be read, the report is not in
// the checkpoint's tree, or the checkpoint is not of this database's tree.
int writeProof(const ProofConfig &config);

// Runs "zglos-serwer proof ...": writeProof's status, or 2 for a usage error.
int runProof(std::span<const std::string> args);

} // namespace server
