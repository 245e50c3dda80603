// Phone backups by the Android app SMS Backup & Restore, written as its
// documented format has them: received and other messages, MMS, escaped
// text, emoji as surrogate references; and files that are no such backup.

#include "server/sms/androidbackup.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

const char backup[] =
    "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n"
    "<!--File Created By SMS Backup & Restore v10.18.201 on 28/03/2022 09:12:44-->\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"sms.xsl\"?>\n"
    "<smses count=\"5\" backup_set=\"6d1c1a7e\" backup_date=\"1648451564000\" type=\"full\">\n"
    "  <sms protocol=\"0\" address=\"+48600100200\" date=\"1648418398000\" type=\"1\" "
    "subject=\"null\" body=\"Zglaszam 6240fa80 plik "
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855&#10;Pozdrawiam, "
    "&quot;Ola&quot; &amp; &lt;Jan&gt;\" toa=\"null\" sc_toa=\"null\" "
    "service_center=\"+48601000310\" "
    "read=\"1\" status=\"-1\" locked=\"0\" date_sent=\"1648418397000\" sub_id=\"1\" "
    "readable_date=\"27 mar 2022 23:59:58\" contact_name=\"(Unknown)\" />\n"
    "  <sms protocol=\"0\" address=\"+48600100200\" date=\"1648418400000\" type=\"2\" "
    "body=\"Dziękuję\" readable_date=\"28 mar 2022 00:00:00\" contact_name=\"(Unknown)\" />\n"
    "  <sms protocol=\"0\" address='+48600100201' date='1648418401234' type='1' "
    "body='Wyniki? &#55357;&#56832; &#x1F600; zażółć' />\n"
    "  <mms date=\"1648418402000\" msg_box=\"1\" address=\"+48600100202\">\n"
    "    <parts><part seq=\"0\" ct=\"text/plain\" text=\"zdjęcie\" /></parts>\n"
    "    <addrs><addr address=\"+48600100202\" type=\"137\" charset=\"106\" /></addrs>\n"
    "  </mms>\n"
    "  <sms protocol=\"0\" address=\"+48600100203\" date=\"1648418403000\" type=\"1\" />\n"
    "  <sms address=\"+48600100204\" date=\"jutro\" type=\"1\" body=\"x\" />\n"
    "  <sms address=\"+48600100205\" date=\"1648418405000\" type=\"1\" body=\"a&#55357;b\" />\n"
    "</smses>\n";

// Seven entries are sorted: two received texts, one sms of type 2 and one mms that are only
// counted, and three that give problems. A bad entry must not cost the others, so the error for
// the whole file stays empty.
TEST(AndroidBackup, TakesReceivedMessagesAndSaysWhyOthersAreNot)
{
    AndroidBackupRead read = readAndroidBackup(backup);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.received.size(), 2u);
    EXPECT_EQ(read.received[0].sender, "+48600100200");
    // This is the date attribute, not date_sent, which is one second earlier.
    EXPECT_EQ(read.received[0].receivedMillis, 1648418398000);
    EXPECT_EQ(read.received[0].text,
              "Zglaszam 6240fa80 plik "
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
              "\nPozdrawiam, \"Ola\" & <Jan>");
    EXPECT_EQ(read.received[0].line, 5u);
    // 55357 and 56832 are 0xD83D and 0xDE00, the two halves of U+1F600, so the pair and the single
    // hexadecimal reference must give the same four UTF-8 bytes.
    EXPECT_EQ(read.received[1].text, "Wyniki? \xF0\x9F\x98\x80 \xF0\x9F\x98\x80 zażółć");
    EXPECT_EQ(read.received[1].receivedMillis, 1648418401234);
    EXPECT_EQ(read.otherSms, 1u);
    EXPECT_EQ(read.mms, 1u);
    ASSERT_EQ(read.problems.size(), 3u);
    EXPECT_EQ(read.problems[0].line, 12u);
    EXPECT_EQ(read.problems[0].reason, "brak atrybutu body");
    EXPECT_EQ(read.problems[1].reason, "date „jutro” nie jest liczbą milisekund od 1970-01-01");
    // 55357 is a first half, but the letter b follows it, so no character can be made of it.
    EXPECT_EQ(read.problems[2].reason, "atrybut body: połowa znaku UTF-16 bez drugiej połowy");
}

TEST(AndroidBackup, RefusesWhatIsNoBackupOrCouldReachOutside)
{
    struct Case {
        std::string bytes, error;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE smses [<!ENTITY x SYSTEM \"file:///etc/shadow\">]>\n"
         "<smses><sms address=\"1\" date=\"1\" type=\"1\" body=\"&x;\"/></smses>",
         "wiersz 2: deklaracje „<!…>” (DOCTYPE, ENTITY, CDATA) nie są wczytywane"},
        {"<smses><sms body=\"<![CDATA[x]]>\"/></smses>",
         "wiersz 1: wartość atrybutu body nie jest zamknięta"},
        {"received_at,sender,text\n", "wiersz 1: tekst poza elementem <smses>"},
        {"<html></html>", "wiersz 1: to nie kopia SMS Backup & Restore: brak elementu <smses>"},
        {"", "wiersz 1: to nie kopia SMS Backup & Restore: brak elementu <smses>"},
        {"<smses>\n<sms type=\"1\" />\n", "wiersz 3: element <smses> nie jest domknięty"},
        {"<smses></sms>", "wiersz 1: zamknięcie </sms> nie pasuje"},
        {"<smses><sms a=\"1\" a=\"2\"/></smses>",
         "wiersz 1: atrybut a powtórzony w elemencie <sms>"},
        {"<smses>\xFF</smses>", "plik nie jest tekstem UTF-8"},
        {"<smses>" + std::string(20, '<'), "wiersz 1: „<” bez nazwy elementu"},
        {"<smses>" +
             [] {
                 // Twenty open elements inside smses exceed the depth limit. None is closed, yet
                 // the error expected is the one for depth.
                 std::string deep;
                 for (int i = 0; i < 20; ++i)
                     deep += "<a>";
                 return deep;
             }(),
         "wiersz 1: elementy zagnieżdżone zbyt głęboko"},
    };
    for (const Case &c : cases) {
        AndroidBackupRead read = readAndroidBackup(c.bytes);
        EXPECT_EQ(read.error, c.error) << c.bytes;
        EXPECT_TRUE(read.received.empty());
    }
    // An entity the file names is not known, so it is never looked up.
    AndroidBackupRead read = readAndroidBackup(
        "<smses><sms address=\"1\" date=\"1648418398000\" type=\"1\" body=\"&x;\"/></smses>");
    // With no DOCTYPE in the file, the unknown reference counts against its own message and is
    // listed as a problem.
    ASSERT_EQ(read.problems.size(), 1u);
    EXPECT_EQ(read.problems[0].reason, "atrybut body: nieznane odwołanie „&x;”");
}

} // namespace
