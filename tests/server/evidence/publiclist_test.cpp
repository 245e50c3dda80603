// The published list: written as the command line wrote it, read back into
// a chain that checks, and refused line by line when it is not one.

#include "evidence_fixtures.hpp"

#include "server/evidence/publiclist.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

TEST(PublicList, IsTheDocumentedCsvAndReadsBackIntoAChainThatChecks)
{
    std::string fixture = fixtureText("list.csv");
    ReadPublicList read = readPublicList(fixture);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.reports.size(), 2u);
    EXPECT_EQ(read.reports[0].facts, fixtureReport1());
    EXPECT_EQ(read.reports[1].facts, fixtureReport2());
    EXPECT_EQ(checkChain(fixtureKeyIdentifier, read.reports), std::nullopt);
    // Writing back what was read must give the file byte for byte, so reader and writer keep to
    // one form.
    EXPECT_EQ(publicListHeader() + publicListLine(read.reports[0]) +
                  publicListLine(read.reports[1]),
              fixture);
    EXPECT_EQ(readPublicList(publicListHeader()).reports.size(), 0u);
}

TEST(PublicList, NamesTheLineThatIsNotAReport)
{
    std::string header = publicListHeader();
    // The fixture opens with the same header, so skipping its length leaves the report lines, of
    // which the first is kept with its line break.
    std::string line = fixtureText("list.csv").substr(header.size());
    line = line.substr(0, line.find('\n') + 1);
    auto edited = [&](const std::string &from, const std::string &to) {
        std::string copy = line;
        copy.replace(copy.find(from), from.size(), to);
        return header + line + copy;
    };
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"numer,czas,kanal,sha256,ogniwo\r\n" + line, "pierwszy wiersz listy"},
        {"", "pierwszy wiersz listy"},
        {edited("1234,", "0,"), "wiersz 3 listy"},
        {edited("1234,", "12a,"), "wiersz 3 listy"},
        {edited(".012345Z", "Z"), "wiersz 3 listy"},
        {edited(".012345Z", ".012345+00:00"), "wiersz 3 listy"},
        {edited("https", "HTTPS"), "wiersz 3 listy"},
        {edited("9f86", "9F86"), "wiersz 3 listy"},
        {edited(",https,", ",https,,"), "wiersz 3 listy"},
        {edited("4e5e", "4e5"), "wiersz 3 listy"},
        {header + "\"1234,", "wiersz 2"},
    };
    for (const Case &c : cases) {
        ReadPublicList read = readPublicList(c.text);
        EXPECT_NE(read.error.find(c.error), std::string::npos) << c.text << ": " << read.error;
        EXPECT_TRUE(read.reports.empty());
    }
}

} // namespace
