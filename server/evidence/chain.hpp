// The chain over the stored reports: every report, in number order, gets a
// link that depends on its own signed text (receipt.hpp) and on every report
// before it, so that a report added, dropped, changed or moved afterwards
// changes every link from there on. doc/potwierdzenia.md describes it for
// the people who recompute it; the formats below must stay as written there.
//
// A link is 64 lowercase hexadecimal digits of SHA-256:
//   link(0) = SHA-256("zglos-lancuch-1 klucz=<key identifier>")
//   link(n) = SHA-256(link(n-1) || receiptText(report n))
// where link(n-1) enters as its 64 hexadecimal digits (ASCII), followed
// directly by the report's signed text.
#pragma once

#include "server/evidence/receipt.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

// The value the chain of the key named `keyIdentifier` starts from.
std::string firstLink(std::string_view keyIdentifier);

// The link of the report `facts` after the link `previous`.
std::string nextLink(std::string_view keyIdentifier, std::string_view previous,
                     const ReceiptFacts &facts);

// The same from the report's receiptText, for a caller that has it made.
std::string nextLinkOfText(std::string_view previous, std::string_view receiptText);

// The links of `reports`, in their order, continuing from `previous`
// (firstLink for a chain's first report).
std::vector<std::string> extendChain(std::string_view keyIdentifier, std::string previous,
                                     std::span<const ReceiptFacts> reports);

// A report and the link stored with it.
struct LinkedReport {
    ReceiptFacts facts;
    std::string link;
};

// Where a stored chain first parts from the one recomputed from its reports.
struct ChainMismatch {
    std::size_t index = 0;    // in the sequence checked
    std::int64_t number = 0;  // that report's number
    std::string expectedLink; // recomputed
    std::string storedLink;   // as stored
    bool numberOrder = false; // its number is not above the one before it
};

// Checks `reports`, the whole chain in number order from its first report,
// against their stored links: nothing when every link is the one recomputed
// and the numbers rise; otherwise the first report that differs.
std::optional<ChainMismatch> checkChain(std::string_view keyIdentifier,
                                        std::span<const LinkedReport> reports);

} // namespace server
