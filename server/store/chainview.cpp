/*
 * Recomputes the link of each stored report from the chain's first value on, and notes where the
 * stored chain first disagrees without stopping there.
 */
#include "server/store/chainview.hpp"

namespace server
{

RecomputedChain recomputeChain(const ChainRead &read)
{
    RecomputedChain chain;
    chain.keyIdentifier = read.keyIdentifier;
    if (read.keyIdentifier.empty())
        return chain;
    std::string previous = firstLink(read.keyIdentifier);
    for (const ChainRow &row : read.rows) {
        std::string reason;
        // A link without its report leaves `previous` alone: with report 2 gone, 3 is linked over
        // 1, and 2 stays the one named, since only the first difference is kept.
        if (!row.facts) {
            reason = "zostało ogniwo zgłoszenia, którego nie ma w bazie";
        } else {
            std::string link = nextLink(read.keyIdentifier, previous, *row.facts);
            if (!row.link)
                reason = "zgłoszenie nie ma ogniwa łańcucha";
            else if (*row.link != link)
                reason = "ogniwo zgłoszenia w bazie nie jest przeliczonym";
            chain.reports.push_back({*row.facts, link});
            previous = std::move(link);
        }
        if (!reason.empty() && !chain.differs) {
            chain.differs = row.number;
            chain.reason = "nr " + std::to_string(row.number) + ": " + reason;
        }
    }
    return chain;
}

} // namespace server
