// CSV as RFC 4180 has it, and as phones' exports write it.

#include "server/base/csv.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

using Fields = std::vector<std::string>;

TEST(Csv, ReadsQuotedFieldsLineBreaksAndBothLineEnds)
{
    // The text starts with a UTF-8 byte order mark, which must not become part of the first
    // field's name. Its records end in "\r\n" and "\n" by turns, and the quoted field holds a line
    // break, a comma and doubled quotes.
    CsvParseResult parsed =
        parseCsv("\xEF\xBB\xBFreceived_at,sender,text\r\n"
                 "2022-03-27T23:59:58+02:00,+48600100200,\"zglaszam 1 plik a\r\n"
                 "Pozdrawiam, \"\"Michał\"\"\"\n"
                 ",,\n"
                 "x\n");
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.records.size(), 4u);
    EXPECT_EQ(parsed.records[0].fields, (Fields{"received_at", "sender", "text"}));
    EXPECT_EQ(parsed.records[1].fields, (Fields{"2022-03-27T23:59:58+02:00", "+48600100200",
                                                "zglaszam 1 plik a\r\nPozdrawiam, \"Michał\""}));
    EXPECT_EQ(parsed.records[1].line, 2u);
    EXPECT_EQ(parsed.records[2].fields, (Fields{"", "", ""}));
    EXPECT_EQ(parsed.records[2].line, 4u);
    // Records may differ in length: this one has a single field after rows of three. Checking the
    // number of columns is left to the caller.
    EXPECT_EQ(parsed.records[3].fields, (Fields{"x"}));
}

TEST(Csv, RefusesBrokenQuotingNamingTheLine)
{
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"a,b\nc,\"open", "CSV, wiersz 2: cudzysłów nie został zamknięty"},
        {"a\n\"q\"x,b", "CSV, wiersz 2: tekst po zamykającym cudzysłowie"},
        {"a\nb\nc\"d", "CSV, wiersz 3: cudzysłów wewnątrz pola bez cudzysłowów"},
    };
    for (const Case &c : cases) {
        CsvParseResult parsed = parseCsv(c.text);
        EXPECT_EQ(parsed.error, c.error) << c.text;
        EXPECT_TRUE(parsed.records.empty()) << c.text;
    }
}

TEST(Csv, QuotesOnlyWhatNeedsItAndReadsBackWhatItWrote)
{
    Fields fields = {"plain", "with,comma", "say \"hi\"", "two\nlines", "", "zażółć"};
    std::string line = formatCsvRecord(fields);
    EXPECT_EQ(line, "plain,\"with,comma\",\"say \"\"hi\"\"\",\"two\nlines\",,zażółć\r\n");
    // Writing the record twice shows that the "\n" inside "two\nlines" doesn't end it, while the
    // "\r\n" after the last field does.
    CsvParseResult parsed = parseCsv(line + line);
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.records.size(), 2u);
    EXPECT_EQ(parsed.records[1].fields, fields);
}

TEST(Csv, WritesCellsASpreadsheetWouldRunOrTurnWithAQuoteBeforeThem)
{
    // Only the first character decides, so "a=1" is written unchanged. A field that gets the
    // apostrophe is also put in double quotes, even when, like +48600100200, it holds nothing else
    // that needs them.
    struct Case {
        std::string field;
        std::string written;
    } cases[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"+48600100200", "\"'+48600100200\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(1,2)", "\"'@SUM(1,2)\""},
        {"\t=1", "\"'\t=1\""},
        {"\r=1", "\"'\r=1\""},
        {"'quoted", "\"''quoted\""}, // so that one leading quote always means one added
        {"a=1", "a=1"},
        {"48600100200", "48600100200"},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string line = formatCsvRecord(std::vector{c.field});
        EXPECT_EQ(line, c.written + "\r\n") << c.field;
        CsvParseResult parsed = parseCsv(line);
        ASSERT_EQ(parsed.records.size(), 1u);
        std::string cell = parsed.records[0].fields[0];
        // parseCsv leaves the added apostrophe in place, so a reader must take off exactly one.
        // "'quoted" is written as "''quoted" and comes back right only because of that doubling.
        EXPECT_EQ(cell.starts_with('\'') ? cell.substr(1) : cell, c.field);
    }
}

} // namespace
