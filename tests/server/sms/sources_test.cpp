// The SMS sources' readers that take text from outside: the times of a
// phone's CSV export, the years a message may have, and the CSV file read
// row by row into messages and problems.

#include "server/sms/sources.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// 2022-03-27T21:59:58Z.
constexpr UnixMicros lateMarch = 1648418398'000000;

// The text has to match from its first byte to its last: a space in place of the T, a space after
// the offset or a date alone gives no value. Fractions of one, six and nine digits are taken; ten
// digits or a bare point are refused.
TEST(ParseReceivedAt, ReadsIsoTimesWithAnOffsetAndAnyFraction)
{
    struct Case {
        const char *text;
        std::optional<UnixMicros> received;
        // Seconds east of UTC, so -05:00 is -18000. Rows that expect no time hold 0 here, which
        // isn't compared.
        int offset;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"2022-03-27T23:59:58+02:00", lateMarch, 7200},
             {"2022-03-27T21:59:58Z", lateMarch, 0},
             {"2022-03-27T16:59:58-05:00", lateMarch, -18000},
             {"2022-03-27T23:59:58.5+02:00", lateMarch + 500'000, 7200},
             {"2022-03-27T23:59:58.000001+02:00", lateMarch + 1, 7200},
             // Beyond microseconds the digits are dropped, not rounded.
             {"2022-03-27T23:59:58.123456789+02:00", lateMarch + 123'456, 7200},
             {"2022-03-27T23:59:58.1234567890+02:00", std::nullopt, 0}, // ten digits
             {"2022-03-27T23:59:58.+02:00", std::nullopt, 0},
             {"2022-03-27T23:59:58", std::nullopt, 0}, // no offset
             {"2022-03-27 23:59:58+02:00", std::nullopt, 0},
             {"2022-02-30T12:00:00+01:00", std::nullopt, 0}, // no such day
             {"2022-03-27T23:59:58+02:00 ", std::nullopt, 0},
             {"2022-03-27", std::nullopt, 0},
             {"", std::nullopt, 0},
         }) {
        std::optional<ZonedMicros> parsed = parseZonedMicros(c.text);
        // Comparing optionals covers both outcomes: a refusal has to meet nullopt, a parsed time
        // its exact microsecond. For 16:59:58-05:00 five hours are added, which gives 21:59:58
        // UTC.
        EXPECT_EQ(parsed ? std::optional(parsed->time) : std::nullopt, c.received) << c.text;
        if (c.received && parsed) {
            EXPECT_EQ(parsed->utcOffsetSeconds, c.offset) << c.text;
        }
    }
}

TEST(CheckMessageYear, TakesTheYearsAMessageMayHave)
{
    // Each text passed in must parse, since the time is read without asking whether there is one.
    auto check = [](const char *text) {
        return checkMessageYear(text, parseZonedMicros(text)->time);
    };
    EXPECT_EQ(check("2000-01-01T00:00:00Z"), "");
    EXPECT_EQ(check("2099-12-31T23:59:59+02:00"), "");
    EXPECT_EQ(check("1999-12-31T23:59:59Z"),
              "czas „1999-12-31T23:59:59Z” ma rok spoza lat 2000–2099");
    // The year is judged in UTC: 23:00 at -12:00 is 11:00 the next day, already 2100. The text
    // itself shows 2099, so the reason adds the UTC time that explains the refusal.
    EXPECT_EQ(check("2099-12-31T23:00:00-12:00"),
              "czas „2099-12-31T23:00:00-12:00” to w UTC 2100-01-01 11:00:00, rok spoza lat "
              "2000–2099");
    EXPECT_EQ(check("2100-01-01T00:00:00Z"),
              "czas „2100-01-01T00:00:00Z” ma rok spoza lat 2000–2099");
}

TEST(ReadCsvText, TakesEachGoodRowAndNamesTheLineOfEachBadOne)
{
    using namespace std::string_literals;
    std::string csv = "text,sender,received_at,note\n"                                   // 1
                      "\"zglaszam 62\nplik\",+48600100200,2022-03-27T23:59:58+02:00,x\n" // 2-3
                      "\n"                                                               // 4
                      "za mało,+48600100201\n"                                           // 5
                      "\"a\0b\",+48600100202,2022-03-27T23:59:58+02:00,x\n"s             // 6
                      "czas,+48600100203,27.03.2022 23:59,x\n"                           // 7
                      "rok,+48600100204,1999-03-27T23:59:58+02:00,x\n"                   // 8
                      "bez nadawcy,,2022-03-27T23:59:58+02:00,x\n"                       // 9
                      "\xff,+48600100205,2022-03-27T23:59:58+02:00,x\n"                  // 10
                      "druga,+48600100206,2022-03-27T21:59:58.25Z,x\n";                  // 11
    SourceRead read = readCsvText(csv, "/tmp/eksport/telefon.csv");
    ASSERT_EQ(read.error, "");
    // Stops the test here if the count is off, because the lines below index both messages.
    ASSERT_EQ(read.messages.size(), 2u);
    EXPECT_EQ(read.messages[0].message.text, "zglaszam 62\nplik");
    EXPECT_EQ(read.messages[0].message.sender, "+48600100200");
    EXPECT_EQ(read.messages[0].message.received, lateMarch);
    EXPECT_EQ(read.messages[0].message.source, "telefon.csv:2");
    EXPECT_EQ(read.messages[0].shownOffsetSeconds, 7200);
    EXPECT_EQ(read.messages[1].message.received, lateMarch + 250'000);
    EXPECT_EQ(read.messages[1].message.source, "telefon.csv:11");

    std::vector<std::pair<std::string, std::string>> problems;
    for (const SourceProblem &problem : read.problems)
        problems.emplace_back(problem.where, problem.reason);
    EXPECT_EQ(problems,
              (std::vector<std::pair<std::string, std::string>>{
                  {"telefon.csv:5", "2 pola zamiast 4"},
                  {"telefon.csv:6", "pole text zawiera znak NUL, którego nie da się pokazać"},
                  {"telefon.csv:7", "czas „27.03.2022 23:59” nie jest czasem ISO 8601 z "
                                    "przesunięciem, np. 2022-03-27T23:59:58+02:00"},
                  {"telefon.csv:8", "czas „1999-03-27T23:59:58+02:00” ma rok spoza lat 2000–2099"},
                  {"telefon.csv:9", "brak nadawcy"},
                  {"telefon.csv:10", "pole text nie jest tekstem UTF-8"},
              }));
}

TEST(ReadCsvText, RefusesAFileWithoutItsHeader)
{
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "a.csv: plik jest pusty, brak wiersza nagłówka"},
        {"received_at,text\n2022-03-27T23:59:58Z,x\n",
         "a.csv: brak kolumny sender w nagłówku (potrzebne: received_at, sender, text)"},
        {"received_at,sender,text\n\"x\n", ""}, // the CSV's own error, named below
    };
    for (const Case &c : cases) {
        SourceRead read = readCsvText(c.bytes, "a.csv");
        // An empty expected error means that the wording is left to the CSV parser and just the
        // file name in front is checked; rfind from position 0 tests for a prefix.
        if (c.error.empty())
            EXPECT_EQ(read.error.rfind("a.csv: ", 0), 0u) << read.error;
        else
            EXPECT_EQ(read.error, c.error);
        // An error for the file excludes results for its rows: the second case has a complete row
        // under a header without sender, and it must not come out as a message or a problem.
        EXPECT_TRUE(read.messages.empty() && read.problems.empty()) << c.bytes;
    }
    EXPECT_EQ(readCsvSource("/nie-ma/telefon.csv", [](SourceMessage &&) {})
                  .error.rfind("nie można wczytać /nie-ma/", 0),
              0u);
}

} // namespace
