// What reaches the organizer's terminal from outside: escape sequences,
// controls of every kind and broken UTF-8 shown as U+FFFD, ordinary text
// (Polish letters, emoji) kept. And the small text jobs: hexadecimal digits
// both ways, trimming blanks.

#include "server/base/text.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

const std::string R = replacementCharacter;

TEST(TerminalText, ReplacesWhatCouldDrawOnTheTerminal)
{
    struct Case {
        std::string from, shown;
    } cases[] = {
        {"Zażółć gęślą jaźń 😀", "Zażółć gęślą jaźń 😀"},
        {"", ""},
        // clear the screen, retitle the window, colour a fake verdict
        {"\x1B[2J\x1B[H", R + "[2J" + R + "[H"},
        {"\x1B]0;hacked\x07", R + "]0;hacked" + R},
        {"a\x1B[32mw terminie\x1B[0m", "a" + R + "[32mw terminie" + R + "[0m"},
        // line breaks, tab, NUL, DEL; C1 controls as characters (CSI is U+009B)
        {std::string("a\nb\rc\td\0e\x7F", 10), "a" + R + "b" + R + "c" + R + "d" + R + "e" + R},
        {"\xC2\x9B"
         "2J\xC2\x85",
         R + "2J" + R},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
        // bidirectional controls: embeddings, overrides, isolates
        {"plik\xE2\x80\xAEtxt.exe", "plik" + R + "txt.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", R + R + R + R},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", R + R + R + R},
        // the invisible marks that reorder as well: ALM, LRM, RLM; U+206A, U+200D stay
        {"+48\xD8\x9C"
         "12\xE2\x80\x8E"
         "34\xE2\x80\x8F",
         "+48" + R + "12" + R + "34" + R},
        {"\xE2\x81\xAA\xE2\x80\x8D\xE2\x80\x90", "\xE2\x81\xAA\xE2\x80\x8D\xE2\x80\x90"},
        // broken UTF-8: each byte that can't be read, once
        {"za\xB3\xF3\xBF", "za" + R + R + R},
        {"\xC0\xAF", R + R},                 // overlong '/'
        {"\xED\xA0\x80", R + R + R},         // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
        {"\xE2\x82", R + R},                 // cut short
        {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + R + R},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(terminalSafe(c.from), c.shown) << c.from;
        EXPECT_TRUE(isValidUtf8(terminalSafe(c.from)));
    }
}

TEST(TerminalText, TellsWellFormedUtf8)
{
    for (const char *good :
         {"", "abc", "ł", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(isValidUtf8(good)) << good;
    for (const char *bad : {"\x80", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xBF\xBF",
                            "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xFF", "a\xC3(b"})
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
}

TEST(SmallTextJobs, ReadsAndWritesHexadecimalDigits)
{
    for (auto [digit, value] : {std::pair{'0', 0},
                                {'9', 9},
                                {'a', 10},
                                {'f', 15},
                                {'A', 10},
                                {'F', 15},
                                {'g', -1},
                                {'G', -1},
                                {'/', -1},
                                {':', -1},
                                {'`', -1},
                                {'@', -1},
                                {' ', -1},
                                {'\0', -1},
                                {'\xC3', -1}})
        EXPECT_EQ(hexDigitValue(digit), value) << digit;
    EXPECT_EQ(hexDigits(""), "");
    EXPECT_EQ(hexDigits(std::string("\x00\x0F\xA5\xFF", 4)), "000fa5ff");
}

TEST(SmallTextJobs, TrimsBlanksAtBothEndsOnly)
{
    struct Case {
        std::string_view text, alsoBlank, result;
    } cases[] = {
        {"", "", ""},       {" \t ", "", ""},          {" \t a b \t", "", "a b"},
        {"a\r", "", "a\r"}, {"\r a\t\r\r", "\r", "a"}, {"\na\n", "\r", "\na\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(trimmed(c.text, c.alsoBlank), c.result) << c.text;
}

TEST(EqualsIgnoringCase, FoldsAsciiLettersOnly)
{
    EXPECT_TRUE(equalsIgnoringCase("100-Continue", "100-continue"));
    EXPECT_TRUE(equalsIgnoringCase("ZGLASZAM", "zglaszam"));
    EXPECT_TRUE(equalsIgnoringCase("", ""));
    EXPECT_FALSE(equalsIgnoringCase("zglaszam", "zglaszam "));
    EXPECT_FALSE(equalsIgnoringCase("ZGŁASZAM", "zgłaszam")); // not ASCII: compared as bytes
    EXPECT_FALSE(equalsIgnoringCase("[", "{"));               // '[' is not 'Z' + 1 folded
}

TEST(LogLine, BeginsEveryLineWithTheProgramsName)
{
    EXPECT_EQ(logLine("kończę pracę"), "zglos-serwer: kończę pracę");
}

} // namespace
