// The list of reports that organizers may publish after the stage: each
// report's number, time, channel, checksum and link, and nothing personal (no
// address, no SMS sender), so that anyone can recompute the chain (chain.hpp)
// and hold it against the checkpoint. doc/potwierdzenia.md describes it; the
// format below must stay as written there.
//
// CSV as RFC 4180 has it (base/csv.hpp; no field here ever needs quotes),
// lines ending in CRLF, in number order, after the header
//   numer,czas_utc,kanal,sha256,ogniwo
// with the time as YYYY-MM-DDTHH:MM:SS.ffffffZ, as in the signed text.
#pragma once

#include "server/evidence/chain.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace server
{

// The header line, with its CRLF.
std::string publicListHeader();

// The line of one report, with its CRLF.
std::string publicListLine(const LinkedReport &report);

struct ReadPublicList {
    std::vector<LinkedReport> reports;
    std::string error; // in Polish, naming the line; empty when the whole list was read
};

// The reports of a published list, in its order (checkChain tells whether
// that is number order).
ReadPublicList readPublicList(std::string_view text);

} // namespace server
