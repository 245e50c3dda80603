// The report of the one file a run is given: its checksum line, the SMS
// report block, and the offer to send the checksum over the Internet.
#pragma once

#include <string>

namespace client
{

// Handles the one file named on the command line: prints the path and its
// checksum (or why there is none) on one line, then the SMS report block and
// the offer to send the checksum over the Internet. Reports everything by
// printing.
void handleFile(const std::string &fn);

} // namespace client
