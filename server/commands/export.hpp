// The export subcommand: every report in the database as CSV on standard
// output, for a spreadsheet or a script, read while the server runs; or the
// list of reports that organizers publish after the stage, with nothing
// personal in it (evidence/publiclist.hpp).
#pragma once

#include "server/base/options.hpp"
#include <span>
#include <string>

namespace server
{

struct ExportConfig {
    std::string databasePath;
    bool smsMessages = false; // every SMS message instead of the reports
    bool publicList = false;  // the list to publish instead of the reports
};

// Reads the subcommand's arguments: --db, and --sms-messages or --public.
ParsedConfig<ExportConfig> parseExportConfig(std::span<const std::string> args);

// Writes the CSV as `config` says and gives the exit status: 0, or 1 when
// the database can't be read or the CSV written.
int exportCsv(const ExportConfig &config);

// Runs "zglos-serwer export ..." with the arguments after the subcommand's
// name and gives the exit status: exportCsv's, or 2 for a usage error.
int runExport(std::span<const std::string> args);

} // namespace server
