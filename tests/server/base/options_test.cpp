// The long-option parser shared by the server's subcommands.

#include "server/base/options.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// The first two leave the second member at its default and take a value; `false` makes "csv" a
// flag that takes none.
constexpr OptionSpec specs[] = {{"db"}, {"listen"}, {"csv", false}};

TEST(ParseOptions, SortsValuesFlagsAndPositionals)
{
    // "--" ends the options, so the second "--db" is a positional. Read as an option it would be
    // an error, as "db" already has a value.
    std::vector<std::string> args = {"--db",  "a.sqlite", "x",    "--listen=127.0.0.1:8443",
                                     "--csv", "--",       "--db", "y"};
    ParsedOptions parsed = parseOptions(args, specs);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(optionValue(parsed, "db"), "a.sqlite");
    EXPECT_EQ(optionValue(parsed, "listen"), "127.0.0.1:8443");
    // A flag that was given has an empty value, while an option not given has none at all
    // (nullopt, below).
    EXPECT_EQ(optionValue(parsed, "csv"), "");
    EXPECT_EQ(optionValue(parsed, "missing"), std::nullopt);
    EXPECT_EQ(parsed.positionals, (std::vector<std::string>{"x", "--db", "y"}));
    EXPECT_FALSE(parsed.help);
}

TEST(ParseOptions, ReportsEachMistakeInPolish)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--port", "1"}, "nieznana opcja: --port"},
        {{"--db"}, "opcja --db wymaga wartości"},
        {{"--db", "a", "--db=b"}, "opcja --db podana więcej niż raz"},
        {{"--csv=yes"}, "opcja --csv nie przyjmuje wartości"},
        {{"--help=x"}, "nieznana opcja: --help"},
    };
    // The failure message prints the first argument, so each row needs at least one.
    for (const Case &c : cases)
        EXPECT_EQ(parseOptions(c.args, specs).error, c.error) << c.args[0];
}

TEST(ParseOptions, TakesHelpAnywhereAndAnEmptyValue)
{
    // "--db=" gives an empty value and is accepted, unlike a bare "--db" with nothing after it,
    // which is an error.
    std::vector<std::string> args = {"--db=", "--help"};
    ParsedOptions parsed = parseOptions(args, specs);
    EXPECT_TRUE(parsed.help);
    EXPECT_EQ(optionValue(parsed, "db"), "");
}

} // namespace
