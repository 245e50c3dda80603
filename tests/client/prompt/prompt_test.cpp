// The yes/no prompt, fed through a pipe: which first characters mean yes,
// what is written around the read, and what one read consumes.

#include "client/prompt/prompt.hpp"
#include "stdio_redirect.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace client;

namespace
{

constexpr char question[] = "Czy? [t/N] > ";

TEST(AskQuestion, TakesTheFirstCharacterOnly)
{
    struct Case {
        std::string input; // all of standard input, then its end
        bool yes;
    } cases[] = {
        {"t\n", true},      {"T\n", true},    {"y\n", true}, {"Y\n", true},   {"tak\n", true},
        {"t", true},        {"nie\n", false}, {"\n", false}, {" t\n", false}, {"żółw\n", false},
        {"\xFFt\n", false}, {"\xC5", false},  {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        StdioRedirect stdio;
        stdio.type(c.input);
        stdio.closeInput();
        bool yes = askQuestion(question);
        std::string output = stdio.finish();
        EXPECT_EQ(yes, c.yes);
        EXPECT_EQ(output, std::string(question) + "\n");
    }
}

TEST(AskQuestion, EmptyQuestionWritesNothing)
{
    StdioRedirect stdio;
    stdio.type("y\n");
    bool first = askQuestion("");
    stdio.closeInput();
    bool atEnd = askQuestion("");
    std::string output = stdio.finish();
    EXPECT_TRUE(first);
    EXPECT_FALSE(atEnd);
    EXPECT_EQ(output, "");
}

TEST(AskQuestion, OneReadSwallowsEverythingThatArrivedWithIt)
{
    StdioRedirect stdio;
    stdio.type("n\nt\nt\n");
    bool first = askQuestion(question);
    stdio.type("t\n");
    stdio.closeInput();
    bool second = askQuestion(question);
    bool third = askQuestion(question);
    stdio.finish();
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(third);
}

// Waits until the prompt has taken everything written so far.
bool waitUntilRead(const StdioRedirect &stdio)
{
    for (int tries = 0; tries < 500 && stdio.unreadInput() > 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return stdio.unreadInput() == 0;
}

TEST(AskQuestion, ReadsOnWhileTheFirstCharacterIsCutShort)
{
    StdioRedirect stdio;
    stdio.type("\xC5"); // the first byte of "ż"
    auto first = std::async(std::launch::async, [] { return askQuestion(question); });
    bool firstByteRead = waitUntilRead(stdio);
    stdio.type("\xBC"); // its second byte, which must go to the same answer
    bool secondByteRead = waitUntilRead(stdio);
    bool firstAnswer = first.get();

    stdio.type("t\n");
    bool nextAnswer = askQuestion(question);
    stdio.finish();
    EXPECT_TRUE(firstByteRead);
    EXPECT_TRUE(secondByteRead);
    EXPECT_FALSE(firstAnswer);
    EXPECT_TRUE(nextAnswer);
}

TEST(Utf8FirstCharacter, DecodesOrWaitsForMore)
{
    struct DecodeCase {
        std::string bytes;
        char32_t character;
        bool incomplete;
    } cases[] = {
        {"t", U't', false},
        {"", 0xFFFD, true},
        {"\xC5\xBC", U'ż', false},
        {"\xC5", 0xFFFD, true},
        {"\xE2\x82\xAC!", U'€', false},
        {"\xE2\x82", 0xFFFD, true},
        {"\xF0\x9F\x98\x80", U'😀', false},
        {"\xF0\x9F\x98", 0xFFFD, true},
        // A byte that breaks the sequence ends the wait at once.
        {"\xE2t", 0xFFFD, false},
        // Overlong forms, surrogates and code points past U+10FFFF.
        {"\xC0\xAF", 0xFFFD, false},
        {"\xE0\x80", 0xFFFD, false},
        {"\xED\xA0\x80", 0xFFFD, false},
        {"\xF4\x90\x80\x80", 0xFFFD, false},
        {"\x80", 0xFFFD, false},
        {"\xFF", 0xFFFD, false},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(decodeFirstCharacter(c.bytes), c.character);
        EXPECT_EQ(isIncompleteUtf8(c.bytes), c.incomplete);
    }
}

} // namespace
