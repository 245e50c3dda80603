// normalizePasted over the table every checker's tests read
// (tests/data/pasted-input.json, "reading"): the Python checker's tests run
// the same cases (tests/e2e/test_pasted_input.py), so the two readings agree.

#include "server/evidence/pasted.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace server
{
namespace
{

boost::json::array readingCases()
{
    std::ifstream file(ZGLOS_PASTED_INPUT_TABLE, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    EXPECT_TRUE(file) << "no " << ZGLOS_PASTED_INPUT_TABLE;
    boost::system::error_code error;
    boost::json::value table = boost::json::parse(bytes.str(), error);
    EXPECT_FALSE(error) << error.message();
    return error ? boost::json::array() : table.at("reading").as_array();
}

TEST(PastedText, ReadsAsTheTableEveryCheckerSharesSays)
{
    boost::json::array cases = readingCases();
    ASSERT_FALSE(cases.empty());
    for (const boost::json::value &value : cases) {
        const boost::json::object &c = value.as_object();
        std::string what(c.at("case").as_string());
        PastedText read = normalizePasted(std::string(c.at("input").as_string()));
        if (c.at("read").is_null()) {
            EXPECT_EQ(read.text, "") << what;
            EXPECT_EQ(read.error.find("nie da się odczytać: w tekście jest cyfra spoza 0-9 (U+"),
                      0u)
                << what << ": " << read.error;
            continue;
        }
        EXPECT_EQ(read.error, "") << what;
        EXPECT_EQ(read.text, std::string(c.at("read").as_string())) << what;
    }
}

TEST(PastedText, KeepsBytesThatAreNoUtf8)
{
    // A Latin-2 "ł" and a cut UTF-8 sequence: kept for the reader to refuse.
    PastedText read = normalizePasted("zg\xb3oszenie \xc5");
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.text, "zg\xb3oszenie \xc5");
}

} // namespace
} // namespace server
