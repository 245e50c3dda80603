// The import-sms subcommand: takes the SMS messages that reached the report
// number, from gammu-smsd's inbox folder or from a CSV file exported from a
// phone, into the reports database. Every message is kept and listed; those
// that read as reports become reports on channel sms. Importing a source
// again adds only what is new.
#pragma once

#include <span>
#include <string>

namespace server
{

// Runs "zglos-serwer import-sms ..." with the arguments after the
// subcommand's name and gives the exit status: 0 when every message was
// read and stored, 1 when something could not be, 2 for a usage error.
int runImportSms(std::span<const std::string> args);

} // namespace server
