// The verify subcommand: for every handed-in solution file, its checksum,
// its earliest HTTPS and SMS reports and the verdict, as an aligned table
// or as CSV; then the files with identical content, the reports made in
// time that match no file, and the files that could not be read.
#pragma once

#include <span>
#include <string>

namespace server
{

// Runs "zglos-serwer verify ..." with the arguments after the subcommand's
// name and gives the exit status: 0 when every file was reported on time, 1
// when some file was not (or could not be read, or the database could not),
// 2 for a usage error.
int runVerify(std::span<const std::string> args);

} // namespace server
