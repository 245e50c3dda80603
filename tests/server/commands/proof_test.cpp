// The proof subcommand's options: what it takes and each usage error said
// in Polish. What it writes is checked end to end (tests/e2e/test_log_proof.py).

#include "server/commands/proof.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// Feeds argument lists to parseProofConfig and compares the parsed fields or the exact error text.
// An empty error means success, so it is asserted before the fields are read.
TEST(ParseProofConfig, TakesTheDatabaseTheNumberAndAnOptionalCheckpoint)
{
    ParsedConfig<ProofConfig> parsed = parseProofConfig(
        std::vector<std::string>{"--db", "z.sqlite", "--number", "1234", "--checkpoint", "p.txt"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.config.databasePath, "z.sqlite");
    EXPECT_EQ(parsed.config.number, 1234);
    EXPECT_EQ(parsed.config.checkpointPath, "p.txt");
    // Leaving the checkpoint out is allowed and gives an empty path, whereas passing an empty
    // value is a usage error in the next test.
    parsed = parseProofConfig(std::vector<std::string>{"--db", "z.sqlite", "--number", "1"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.config.checkpointPath, "");
}

TEST(ParseProofConfig, ReportsEachUsageErrorInPolish)
{
    // A number starts at 1 and has no leading zero, so both 0 and 01 are refused, and the message
    // ends with the text as typed.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--number", "1"}, "brak opcji --db"},
        {{"--db", "z"}, "brak opcji --number"},
        {{"--db", "z", "--number", "0"}, "--number wymaga numeru zgłoszenia (liczby od 1): 0"},
        {{"--db", "z", "--number", "01"}, "--number wymaga numeru zgłoszenia (liczby od 1): 01"},
        {{"--db", "z", "--number", "-3"}, "--number wymaga numeru zgłoszenia (liczby od 1): -3"},
        {{"--db", "z", "--number", "1", "--checkpoint", ""},
         "--checkpoint wymaga pliku z punktem kontrolnym dziennika"},
        {{"--db", "z", "--number", "1", "x"}, "nieoczekiwany argument: x"},
    };
    // The whole message is compared, so any change of wording in the parser must be repeated here.
    for (const Case &c : cases)
        EXPECT_EQ(parseProofConfig(c.args).error, c.error);
}

} // namespace
