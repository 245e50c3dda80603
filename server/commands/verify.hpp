// The verify subcommand: for every handed-in solution file, its checksum,
// its earliest HTTPS and SMS reports and the verdict, as an aligned table
// or as CSV; then the files with identical content, the reports made in
// time that match no file, and the files that could not be read.
#pragma once

#include "server/base/clock.hpp"
#include "server/base/options.hpp"

#include <span>
#include <string>
#include <vector>

namespace server
{

struct VerifyConfig {
    std::string databasePath;
    ZonedTime deadline;             // its offset is the table's time zone
    bool csv = false;               // the table as CSV, the lists on standard error
    std::vector<std::string> paths; // solution files and folders
};

// Reads the subcommand's arguments: --db, --deadline (ISO 8601 with an
// offset), --csv, and at least one path.
ParsedConfig<VerifyConfig> parseVerifyConfig(std::span<const std::string> args);

// Verifies as `config` says and gives the exit status: 0 when every file
// was reported on time, 1 when some file was not (or could not be read, or
// the database could not).
int verify(const VerifyConfig &config);

// Runs "zglos-serwer verify ..." with the arguments after the subcommand's
// name and gives the exit status: verify's, or 2 for a usage error.
int runVerify(std::span<const std::string> args);

} // namespace server
