// The export subcommand: every report in the database as CSV on standard
// output, for a spreadsheet or a script, read while the server runs.
#pragma once

#include <span>
#include <string>

namespace server
{

// Runs "zglos-serwer export ..." with the arguments after the subcommand's
// name and gives the exit status: 0, 1 when the database can't be read, 2
// for a usage error.
int runExport(std::span<const std::string> args);

} // namespace server
