// The chain: its links as documented (held to the ones sha256sum computed)
// and each edit to the reports behind a chain found and named.

#include "evidence_fixtures.hpp"

#include "server/evidence/chain.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

TEST(Chain, LinksAreTheDocumentedHashes)
{
    std::vector<std::string> expected = fixtureLinks();
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(firstLink(fixtureKeyIdentifier), expected[0]);
    std::vector<ReceiptFacts> reports = {fixtureReport1(), fixtureReport2()};
    // extendChain returns the new links only, without the one it starts from, so two reports give
    // two links.
    EXPECT_EQ(extendChain(fixtureKeyIdentifier, expected[0], reports),
              (std::vector<std::string>{expected[1], expected[2]}));
    // Extending in two steps gives the same links as in one.
    EXPECT_EQ(extendChain(fixtureKeyIdentifier, expected[1], std::span(reports).subspan(1)),
              std::vector<std::string>{expected[2]});
    // The first link depends on the key identifier, so the chains of two keys differ from their
    // very start.
    EXPECT_NE(firstLink(std::string(64, '0')), expected[0]);
}

// Six reports with the links the chain gives them.
std::vector<LinkedReport> sixReports()
{
    std::vector<ReceiptFacts> facts;
    // Numbers run from 10 to 15 and times rise by a second each. The checksum's first character
    // runs from 'a' to 'f', so the six checksums differ and stay lower-case hex; a seventh report
    // would get 'g'.
    for (int i = 0; i < 6; ++i) {
        ReceiptFacts report = fixtureReport1();
        report.number = 10 + i;
        report.received += i * 1'000'000;
        report.sha256[0] = static_cast<char>('a' + i);
        facts.push_back(report);
    }
    std::vector<std::string> links =
        extendChain(fixtureKeyIdentifier, firstLink(fixtureKeyIdentifier), facts);
    std::vector<LinkedReport> reports;
    for (std::size_t i = 0; i < facts.size(); ++i)
        reports.push_back({facts[i], links[i]});
    return reports;
}

// `reports` with their links made again, as someone who edited the reports
// and knew how would make them.
std::vector<LinkedReport> relinked(std::vector<LinkedReport> reports)
{
    std::string previous = firstLink(fixtureKeyIdentifier);
    // Each link is stored and also carried on as the input of the next, so the list has to be
    // walked in order.
    for (LinkedReport &report : reports)
        previous = report.link = nextLink(fixtureKeyIdentifier, previous, report.facts);
    return reports;
}

// Each edit starts from a fresh copy of the six reports. The expected index and number are those
// of the edited list, and numberOrder tells a break in the numbering from a link that does not
// match.
TEST(Chain, NamesTheFirstReportThatDiffers)
{
    EXPECT_EQ(checkChain(fixtureKeyIdentifier, sixReports()), std::nullopt);
    EXPECT_EQ(checkChain(fixtureKeyIdentifier, {}), std::nullopt);
    struct Case {
        const char *what;
        std::vector<LinkedReport> (*edit)(std::vector<LinkedReport>);
        std::size_t index;
        std::int64_t number;
        bool numberOrder;
    } cases[] = {
        {"checksum changed",
         [](auto r) {
             r[3].facts.sha256[10] = r[3].facts.sha256[10] == '0' ? '1' : '0';
             return r;
         },
         3, 13, false},
        {"time moved earlier",
         [](auto r) {
             r[2].facts.received -= 60'000'000;
             return r;
         },
         2, 12, false},
        {"report deleted",
         [](auto r) {
             // The report after the gap is named, not the deleted one: 13 now sits at index 2, but
             // its link was made over that of 12.
             r.erase(r.begin() + 2);
             return r;
         },
         2, 13, false},
        {"report inserted",
         [](auto r) {
             // The extra report keeps the link of the original, made for a time one microsecond
             // later, so index 1 already fails.
             LinkedReport extra = r[1];
             extra.facts.number = 11;
             extra.facts.received -= 1;
             r.insert(r.begin() + 1, extra);
             return r;
         },
         1, 11, false},
        {"two reports swapped",
         [](auto r) {
             std::swap(r[1], r[4]);
             return r;
         },
         1, 14, false},
        {"last stored link changed",
         [](auto r) {
             r[5].link[0] = r[5].link[0] == 'f' ? 'e' : 'f';
             return r;
         },
         5, 15, false},
        {"first report deleted",
         [](auto r) {
             r.erase(r.begin());
             return r;
         },
         0, 11, false},
        {"two swapped and linked again",
         [](auto r) {
             // The order becomes 10, 14, 12, 13, 11, 15 with links that match, so the fall from 14
             // to 12 at index 2 is what gives the edit away.
             std::swap(r[1], r[4]);
             return relinked(r);
         },
         2, 12, true},
        {"a number given twice, linked again",
         [](auto r) {
             // Equal numbers count as out of order: numbers must rise strictly, and here 12
             // follows 12.
             r[3].facts.number = 12;
             return relinked(r);
         },
         3, 12, true},
    };
    for (const Case &c : cases) {
        std::vector<LinkedReport> edited = c.edit(sixReports());
        std::optional<ChainMismatch> mismatch = checkChain(fixtureKeyIdentifier, edited);
        ASSERT_TRUE(mismatch) << c.what;
        EXPECT_EQ(mismatch->index, c.index) << c.what;
        EXPECT_EQ(mismatch->number, c.number) << c.what;
        EXPECT_EQ(mismatch->numberOrder, c.numberOrder) << c.what;
        EXPECT_EQ(mismatch->storedLink, edited[c.index].link) << c.what;
    }
}

} // namespace
