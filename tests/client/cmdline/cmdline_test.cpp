// The option parser: how argument vectors sort into positional arguments,
// what goes to standard error, and when the process must end.

#include "client/cmdline/cmdline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace client;

namespace
{

struct ParseCase {
    std::vector<std::string> args; // after the program name
    std::vector<std::string> positionals;
    std::string errorOutput;
    std::optional<int> exitStatus;
};

const std::string usage = "Usage of ./zglos:\n";

TEST(ParseCommandLine, SortsArguments)
{
    const ParseCase cases[] = {
        {{}, {}, "", std::nullopt},
        {{"a.cpp"}, {"a.cpp"}, "", std::nullopt},
        {{"a.cpp", "b.cpp"}, {"a.cpp", "b.cpp"}, "", std::nullopt},
        // Parsing stops at the first positional argument.
        {{"a.cpp", "-x"}, {"a.cpp", "-x"}, "", std::nullopt},
        {{"-", "-x"}, {"-", "-x"}, "", std::nullopt},
        {{"--", "-x"}, {"-x"}, "", std::nullopt},
        {{"--", "--"}, {"--"}, "", std::nullopt},
        {{""}, {""}, "", std::nullopt},
        // Help, in every spelling, ends the process with 0.
        {{"-h"}, {}, usage, 0},
        {{"--help"}, {}, usage, 0},
        {{"-help=1"}, {}, usage, 0},
        {{"-h", "-x"}, {}, usage, 0},
        // Options that are not defined end the process with 2.
        {{"-x", "a.cpp"}, {}, "flag provided but not defined: -x\n" + usage, 2},
        {{"--x"}, {}, "flag provided but not defined: -x\n" + usage, 2},
        {{"-x=5"}, {}, "flag provided but not defined: -x\n" + usage, 2},
        {{"-hx"}, {}, "flag provided but not defined: -hx\n" + usage, 2},
        {{"---x"}, {}, "bad flag syntax: ---x\n" + usage, 2},
        {{"-=x"}, {}, "bad flag syntax: -=x\n" + usage, 2},
        {{"--=x"}, {}, "bad flag syntax: --=x\n" + usage, 2},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        CommandLine result = parseCommandLine("./zglos", c.args);
        EXPECT_EQ(result.positionals, c.positionals);
        EXPECT_EQ(result.errorOutput, c.errorOutput);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
    }
}

TEST(ParseCommandLine, UsageNamesTheProgramAsInvoked)
{
    std::vector<std::string> help = {"-h"};
    EXPECT_EQ(parseCommandLine("/opt/bin/zglos", help).errorOutput, "Usage of /opt/bin/zglos:\n");
}

} // namespace
