// SMS texts as phones deliver them: what the contestant's program wrote,
// changed by the phone or the person, cut short, or something else.

#include "server/sms/smstext.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

const std::string sum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string sumUpper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

TEST(SmsText, ReadsReportsAsPhonesSendThemAndListsTheRest)
{
    struct Case {
        std::string text;
        SmsReading reading;
        std::int64_t statedTime = 0;
        std::size_t checksumLength = 0;
    } cases[] = {
        // What the program writes, and how phones and people change it.
        {"zglaszam 6240fa80 plik " + sum, SmsReading::report, 0x6240fa80},
        {"Zglaszam 6240fa80 plik " + sum, SmsReading::report, 0x6240fa80},
        {"ZGLASZAM 6240FA80 PLIK " + sumUpper, SmsReading::report, 0x6240fa80},
        {"  zglaszam\n6240fa80   plik\r\n\t" + sum + "\n\n-- \nPozdrawiam, Michał",
         SmsReading::report, 0x6240fa80},
        {"zglaszam 6240fa80 plik " + sum + " Wysłano z mojego telefonu", SmsReading::report,
         0x6240fa80},
        {"zglaszam 6240fa80 plik " + sum + ".", SmsReading::report, 0x6240fa80},
        {"zglaszam 0 plik " + sum, SmsReading::report, 0},
        // The latest time a date can show (9999-12-31T23:59:59Z), and past it.
        {"zglaszam 3afff4417f plik " + sum, SmsReading::report, 253402300799},
        // Cut short anywhere before the checksum's last digit.
        {"zglaszam", SmsReading::cutShort},
        {"Zglaszam 6240fa80", SmsReading::cutShort},
        {"zglaszam 6240fa80 pl", SmsReading::cutShort},
        {"zglaszam 6240fa80 plik", SmsReading::cutShort},
        {"zglaszam 6240fa80 plik " + sum.substr(0, 63), SmsReading::cutShort, 0, 63},
        {"zglaszam 6240fa80 plik " + sum.substr(0, 10) + "\n", SmsReading::cutShort, 0, 10},
        // A checksum of the wrong length, or glued to letters.
        {"zglaszam 6240fa80 plik " + sum.substr(0, 63) + " Jan", SmsReading::wrongLength, 0, 63},
        {"zglaszam 6240fa80 plik " + sum + "0", SmsReading::wrongLength, 0, 65},
        {"zglaszam 6240fa80 plik " + sum.substr(0, 40) + ".", SmsReading::wrongLength, 0, 40},
        {"zglaszam 6240fa80 plik " + sum + "Jan", SmsReading::wrongLength, 0, 64},
        // Not a report.
        {"", SmsReading::notReport},
        {"Kiedy będą wyniki?", SmsReading::notReport},
        {"zgłaszam 6240fa80 plik " + sum, SmsReading::notReport},
        {"zglaszam plik " + sum, SmsReading::notReport},
        {"zglaszam 6240fa80 plk " + sum, SmsReading::notReport},
        {"zglaszam 1234567890abcdef0 plik " + sum, SmsReading::notReport},
        {"zglaszam 3afff44180 plik " + sum, SmsReading::notReport},
        {"zglaszam fffffffffffffff plik " + sum, SmsReading::notReport},
        {"zglaszam 6240fa80 plik xyz", SmsReading::notReport},
        {"Dzień dobry, zglaszam 6240fa80 plik " + sum, SmsReading::notReport},
    };
    for (const Case &c : cases) {
        SmsTextReading read = readSmsText(c.text);
        EXPECT_EQ(read.reading, c.reading) << c.text;
        if (c.reading == SmsReading::report) {
            EXPECT_EQ(read.sha256, sum) << c.text;
            EXPECT_EQ(read.statedTime, c.statedTime) << c.text;
        } else {
            EXPECT_EQ(read.sha256, "") << c.text;
        }
        if (c.checksumLength != 0) {
            EXPECT_EQ(read.checksumLength, c.checksumLength) << c.text;
        }
    }
}

TEST(SmsText, DescribesEachReadingInPolish)
{
    EXPECT_EQ(describeSmsReading(SmsReading::report, 64), "Zgłoszenie");
    EXPECT_EQ(describeSmsReading(SmsReading::notReport, 0), "Nie jest zgłoszeniem");
    EXPECT_EQ(describeSmsReading(SmsReading::cutShort, 12), "Urwana wiadomość");
    EXPECT_EQ(describeSmsReading(SmsReading::wrongLength, 63),
              "Suma kontrolna o długości 63 zamiast 64 znaków");
    // Two reports glued together: the first checksum's 64 digits are right.
    SmsTextReading glued = readSmsText("zglaszam 1 plik " + sum + "zglaszam 2 plik " + sum);
    EXPECT_EQ(describeSmsReading(glued.reading, glued.checksumLength),
              "Suma kontrolna bez odstępu przed dalszym tekstem");
}

TEST(SmsText, StoresATextLessOneFinalLineFeed)
{
    struct Case {
        std::string text, stored;
    };
    const Case cases[] = {
        {"zglaszam 1 plik " + sum + "\n", "zglaszam 1 plik " + sum},
        {"zglaszam 1 plik " + sum + "\r\n", "zglaszam 1 plik " + sum},
        {"zglaszam 1 plik " + sum, "zglaszam 1 plik " + sum},
        // Only the one final line feed: what else the sender typed stays.
        {"Kiedy wyniki?\n\n", "Kiedy wyniki?\n"},
        {"Kiedy\nwyniki? ", "Kiedy\nwyniki? "},
        {"\r", "\r"},
        {"\n", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(storedSmsText(c.text), c.stored) << c.text;
}

} // namespace
