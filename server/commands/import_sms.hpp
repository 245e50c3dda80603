// The import-sms subcommand: takes the SMS messages that reached the report
// number, from gammu-smsd's inbox folder or from a CSV file exported from a
// phone, into the reports database. Every message is kept and listed; those
// that read as reports become reports on channel sms. Importing a source
// again adds only what is new. The sources are read by sms/sources.
#pragma once

#include "server/base/options.hpp"
#include <optional>
#include <span>
#include <string>

namespace server
{

enum class SmsSource { gammuInbox, csv, androidBackup };

struct ImportSmsConfig {
    std::string databasePath;
    SmsSource source = SmsSource::csv;
    std::string sourcePath;          // the inbox folder or the file
    std::optional<std::string> zone; // for the inbox; the machine's own when none
};

// Reads the subcommand's arguments: --db, exactly one source, and --zone
// (a zone of the system's database) only with --gammu-inbox.
ParsedConfig<ImportSmsConfig> parseImportSmsConfig(std::span<const std::string> args);

// Imports as `config` says and gives the exit status: 0 when every message
// was read and stored, 1 when something could not be.
int importSms(const ImportSmsConfig &config);

// Runs "zglos-serwer import-sms ..." with the arguments after the
// subcommand's name and gives the exit status: importSms's, or 2 for a
// usage error.
int runImportSms(std::span<const std::string> args);

} // namespace server
