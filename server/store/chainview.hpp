// A database's chain as the reports in it make it: each report with the
// link recomputed over it and every report before it, and where the links
// the database stores first part from those. What a checkpoint or a
// published list is made from; signatures are left to audit, as neither
// carries them.
#pragma once

#include "server/evidence/chain.hpp"
#include "server/store/storage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server
{

struct RecomputedChain {
    std::string keyIdentifier;         // the chain's key; empty when the database has none
    std::vector<LinkedReport> reports; // every report, by number, with its recomputed link
    // The first report whose stored link is not the recomputed one (or that
    // has none, or whose report is gone), and why in Polish; none when the
    // stored chain agrees.
    std::optional<std::int64_t> differs;
    std::string reason;
};

// The chain of `read` (ReportStore::readChain's), recomputed.
RecomputedChain recomputeChain(const ChainRead &read);

} // namespace server
