/*
 * Hashes reports into a chain and compares stored links with recomputed ones. Extending and
 * checking share nextLink, so both hash exactly the same text. Nothing is remembered between
 * calls: the caller starts from firstLink and passes each link on as `previous`.
 */
#include "server/evidence/chain.hpp"

#include "server/base/text.hpp"
#include "server/evidence/encoding.hpp"

namespace server
{

std::string firstLink(std::string_view keyIdentifier)
{
    return hexDigits(sha256Digest("zglos-lancuch-1 klucz=" + std::string(keyIdentifier)));
}

std::string nextLink(std::string_view keyIdentifier, std::string_view previous,
                     const ReceiptFacts &facts)
{
    return nextLinkOfText(previous, receiptText(keyIdentifier, facts));
}

std::string nextLinkOfText(std::string_view previous, std::string_view receiptText)
{
    std::string input(previous);
    input += receiptText;
    return hexDigits(sha256Digest(input));
}

std::vector<std::string> extendChain(std::string_view keyIdentifier, std::string previous,
                                     std::span<const ReceiptFacts> reports)
{
    std::vector<std::string> links;
    links.reserve(reports.size());
    for (const ReceiptFacts &facts : reports) {
        previous = nextLink(keyIdentifier, previous, facts);
        links.push_back(previous);
    }
    return links;
}

std::optional<ChainMismatch> checkChain(std::string_view keyIdentifier,
                                        std::span<const LinkedReport> reports)
{
    std::string previous = firstLink(keyIdentifier);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const LinkedReport &report = reports[i];
        std::string expected = nextLink(keyIdentifier, previous, report.facts);
        // Numbers must strictly rise, but may skip: 7 after 5 passes, 5 after 5 does not. Testing
        // i > 0 first keeps reports[i - 1] in range.
        bool outOfOrder = i > 0 && report.facts.number <= reports[i - 1].facts.number;
        if (expected != report.link || outOfOrder)
            return ChainMismatch{i, report.facts.number, expected, report.link, outOfOrder};
        // Moved only here, because the mismatch returned above still needs its own copy.
        previous = std::move(expected);
    }
    return std::nullopt;
}

} // namespace server
