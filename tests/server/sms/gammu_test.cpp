// gammu-smsd's inbox: file names, the three InboxFormat contents, and a
// folder laid out as the daemon writes it.

#include "server/sms/gammu.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

using namespace server;

namespace
{

// Text as the daemon's "unicode" format writes it: UTF-16 big-endian with a
// byte order mark (what gammu-smsd-inject writes for that format too).
std::string utf16be(std::u16string_view text, bool byteOrderMark = true)
{
    // The mark is the same U+FEFF written high byte first. Without it the decoder has to recognise
    // the encoding from the bytes alone, which one case below relies on.
    std::string bytes = byteOrderMark ? "\xFE\xFF" : "";
    for (char16_t unit : text) {
        bytes.push_back(char(unit >> 8));
        bytes.push_back(char(unit & 0xFF));
    }
    return bytes;
}

// The same units with the low byte first: ł, U+0142, becomes 42 01 here and 01 42 in utf16be. The
// mark is swapped too, and it is what tells the decoder the order.
std::string utf16le(std::u16string_view text)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    return bytes;
}

// A name is split into date, time, serial, sender, part and extension. The serial stays text, so
// its leading zero is kept, while the part becomes a number. Every field is compared because the
// folder reader's joining rests on them.
TEST(GammuInbox, ReadsTheDaemonsFileNames)
{
    std::optional<InboxFileName> name =
        parseInboxFileName("IN20021130_021531_00_+45409000931640979_00.txt");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->local.year, 2002);
    EXPECT_EQ(name->local.month, 11);
    EXPECT_EQ(name->local.day, 30);
    EXPECT_EQ(name->local.hour, 2);
    EXPECT_EQ(name->local.minute, 15);
    EXPECT_EQ(name->local.second, 31);
    EXPECT_EQ(name->serial, "00");
    EXPECT_EQ(name->sender, "+45409000931640979");
    EXPECT_EQ(name->part, 0);
    EXPECT_EQ(name->extension, "txt");

    // A sender's name may hold underscores; the part is the last field.
    name = parseInboxFileName("IN20220327_235958_01_Info_Plus_02.smsbackup");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->sender, "Info_Plus");
    EXPECT_EQ(name->part, 2);
    EXPECT_EQ(name->serial, "01");

    // Each name breaks one rule: a sent message's prefix, a trailing tilde, month 13, hour 24, an
    // empty sender, a date of seven digits, no fields at all, and a part that is not a number. 31
    // February is not among them: the folder reader refuses that later, with a reason of its own.
    for (const char *other :
         {"OUTC20261215_094143_00_+48600100200_sms0.txt", "IN20220327_235958_00_+48600_00.txt~",
          "IN20221327_235958_00_+48600_00.txt", "IN20220327_245958_00_+48600_00.txt",
          "IN20220327_235958_00__00.txt", "IN2022032_235958_00_+48600_00.txt", "notes.txt",
          "IN20220327_235958_00_+48600_xx.txt"})
        EXPECT_FALSE(parseInboxFileName(other)) << other;
}

TEST(GammuInbox, DecodesEachInboxFormat)
{
    // The bytes go in without a hint of their format, so the decoder must tell UTF-16 with either
    // mark, UTF-16 without one, and UTF-8 apart. For the zero padding, będą has 4 units but 6
    // bytes in UTF-8, hence 2 zero units at the end, which must be dropped. The explicit length 6
    // keeps them in the literal, as a plain conversion would stop at the first zero.
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {utf16be(u"Zglaszam 6240fa80 plik ab\nPozdrawiam, Michał"),
         "Zglaszam 6240fa80 plik ab\nPozdrawiam, Michał"},
        {utf16le(u"zglaszam ł"), "zglaszam ł"},
        {utf16be(u"zglaszam", false), "zglaszam"},
        {utf16be(u"emoji \U0001F600"), "emoji \xF0\x9F\x98\x80"},
        // as the daemon writes it: a zero unit for every extra UTF-8 byte
        {utf16be(std::u16string(u"będą\0\0", 6)), "będą"},
        {"zglaszam 6240fa80 plik ąę", "zglaszam 6240fa80 plik ąę"},
        {"", ""},
    };
    for (const Case &c : cases) {
        DecodedText decoded = decodeInboxText(c.bytes);
        EXPECT_EQ(decoded.error, "") << c.text;
        EXPECT_EQ(decoded.text, c.text);
    }
    // The length is given because the third byte is zero and would otherwise end the string. After
    // the two bytes of the mark one byte is left, half a unit.
    EXPECT_EQ(decodeInboxText(std::string("\xFE\xFF\x00", 3)).error,
              "treść w UTF-16 ma nieparzystą liczbę bajtów");
    // 0xB3 can only continue a UTF-8 character, never begin one, so this is not UTF-8, and there
    // is no byte order mark either.
    EXPECT_EQ(decodeInboxText("za\xB3\xF3\xBF").error, "treść nie jest tekstem UTF-8 ani UTF-16");
}

// The "detail" format, as the daemon's tools write an SMS backup: the text
// hex-encoded in TextNN lines, every part a section.
const char smsBackup[] = "; This file format was designed for Gammu and is compatible with Gammu+\n"
                         "; See <http://www.gammu.org> for more info\n"
                         "; Saved 20261215T094151 (Tue Dec 15 09:41:51 2026)\n"
                         "\n"
                         "[SMSBackup000]\n"
                         "; zglaszam 6240fa80\n"
                         "PDU = Deliver\n"
                         "DateTime = 20220327T215958Z\n"
                         "Number = \"+48600100200\"\n"
                         "NumberUnicode = 002B00340038003600300030003100300030003200300030\n"
                         "Text00 = 007A0067006C00610073007A0061006D0020\n"
                         "Text01 = 00360032003400300066006100380030\n"
                         "Coding = Unicode_No_Compression\n"
                         "Length = 17\n"
                         "\n"
                         "[SMSBackup001]\n"
                         "Text00 = 00200070006C0069006B00200142\n"
                         "Coding = Unicode_No_Compression\n";

// The TextNN fields and then the sections are joined with nothing put between them: "zglaszam ",
// "6240fa80" and " plik ł" carry their own spaces. The lines starting with a semicolon add no
// text, even the one that repeats the message.
TEST(GammuInbox, DecodesTheDetailFormatsSections)
{
    DecodedText decoded = decodeSmsBackup(smsBackup);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.text, "zglaszam 6240fa80 plik ł");
    // ZZ is not hexadecimal, and the error names the field it was found in.
    EXPECT_EQ(decodeSmsBackup("[SMSBackup000]\nText00 = 00ZZ\n").error,
              "pole Text00 nie jest tekstem UTF-16 zapisanym szesnastkowo");
    // 0102 would decode as one UTF-16 unit, so it is the Coding line that makes this section one
    // without text.
    EXPECT_EQ(decodeSmsBackup("[SMSBackup000]\nCoding = 8bit\nText00 = 0102\n").error,
              "wiadomość 8-bitowa, bez tekstu");
    EXPECT_EQ(decodeSmsBackup("hello").error, "brak sekcji [SMSBackup…]");
}

// A first part as a phone fills it in UCS-2: 67 characters.
const std::u16string fullPart =
    u"Zgłaszam rozwiązanie zadania trzeciego, bo nie mam Internetu: plik ";
// The same text as fullPart, as the decoder should return it; the two must be changed together.
// Its size is 69 bytes, not 67, because ł and ą take two bytes each.
const std::string fullPartUtf8 =
    "Zgłaszam rozwiązanie zadania trzeciego, bo nie mam Internetu: plik ";

// A part of a long message has 134 bytes left after the joining header: 67 UCS-2 characters, or
// 153 septets of the GSM alphabet. 152 counts as full as well, since a character of two septets is
// not split between parts and may leave the last septet free. 160 letters fit only a single
// message, so they are not a full part, and neither is a report of 87 characters.
TEST(GammuInbox, TellsAFullPartOfALongerMessage)
{
    // Guards the fixture: an edit that changes its length would otherwise show up as puzzling
    // failures in the joining tests.
    ASSERT_EQ(fullPart.size(), 67u);
    struct Case {
        std::string text;
        bool full;
    } cases[] = {
        {fullPartUtf8, true},
        {fullPartUtf8.substr(0, fullPartUtf8.size() - 3), false}, // 64 characters, not all GSM
        {std::string(153, 'a'), true},
        {std::string(152, 'a'), true},
        {std::string(151, 'a') + "€", true}, // the euro sign takes two septets
        {std::string(120, 'a'), false},
        {std::string(160, 'a'), false},
        {"zglaszam 6240fa80 plik e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isFullMessagePart(c.text), c.full) << c.text;
}

// Gives each test a new temporary folder to serve as the inbox. Tests fill it through write and
// then pass it to readGammuInbox.
class GammuFolder : public ::testing::Test
{
protected:
    void write(const std::string &name, const std::string &bytes)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the file is complete before the inbox is read. Binary mode keeps the UTF-16 bytes as
        // they are.
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
    // Has to stay above folder, which is initialised from it; members are initialised in the order
    // they are declared.
    TempFolder temp{"zglos-gammu"};
    const std::filesystem::path folder = temp.path();
};

// Seven files are accounted for: two join into one message, three make one message each, and two
// become problems. The subfolder is passed over without a problem.
TEST_F(GammuFolder, JoinsPartsAndListsWhatIsNotAMessage)
{
    // A long message in two parts, another message in the same second
    // (serial 01), one in the detail format, an 8-bit one, and strangers.
    write("IN20220327_235958_00_+48600100200_00.txt", utf16be(fullPart));
    // One second later than its first part, yet it belongs to it: same sender and serial, next
    // part number, and the part before is full at 67 characters.
    write("IN20220327_235959_00_+48600100200_01.txt", utf16be(u"plik abc"));
    write("IN20220327_235958_01_+48600100200_00.txt", utf16be(u"Drugi"));
    write("IN20220327_235959_00_+48600100201_00.smsbackup", smsBackup);
    write("IN20220328_000001_00_+48600100202_00.bin", std::string("\x01\xFF", 2));
    // Three of the four bytes FE FF 00 78 are kept, so the only unit is cut in half.
    write("IN20220328_000002_00_+48600100203_00.txt", utf16be(u"x").substr(0, 3));
    write("README", "not a message");
    std::filesystem::create_directory(folder / "archiwum");

    InboxReadResult read = readGammuInbox(folder);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.messages.size(), 4u);
    EXPECT_EQ(read.messages[0].text, fullPartUtf8 + "plik abc");
    // A joined message names all its files with a plus sign between them, while its time is that
    // of the first part, second 58.
    EXPECT_EQ(read.messages[0].source, "IN20220327_235958_00_+48600100200_00.txt+"
                                       "IN20220327_235959_00_+48600100200_01.txt");
    EXPECT_EQ(read.messages[0].sender, "+48600100200");
    EXPECT_EQ(read.messages[0].local.second, 58);
    EXPECT_EQ(read.messages[1].text, "Drugi");
    EXPECT_EQ(read.messages[2].text, "zglaszam 6240fa80 plik ł");
    EXPECT_EQ(read.messages[2].sender, "+48600100201");
    // An 8-bit message is not dropped: its bytes, 01 and FF, are shown in hexadecimal in place of
    // the text.
    EXPECT_EQ(read.messages[3].text, "[wiadomość 8-bitowa: 01ff]");

    ASSERT_EQ(read.problems.size(), 2u);
    EXPECT_EQ(read.problems[0].file, "IN20220328_000002_00_+48600100203_00.txt");
    EXPECT_EQ(read.problems[0].reason, "treść w UTF-16 ma nieparzystą liczbę bajtów");
    EXPECT_EQ(read.problems[1].file, "README");
    EXPECT_EQ(read.problems[1].reason,
              "nazwa nie jest nazwą wiadomości odebranej przez gammu-smsd");

    // A folder that cannot be read sets the error of the whole result, unlike a bad file, which is
    // only listed under problems.
    EXPECT_EQ(readGammuInbox(folder / "brak").error, "nie można odczytać katalogu " +
                                                         (folder / "brak").string() +
                                                         ": nie ma takiego pliku ani katalogu");
}

// Each file must be refused with its own reason, while one good file beside them is still read.
TEST_F(GammuFolder, ReadsOnlyRegularFilesAndSaysWhyEachOtherIsRefused)
{
    // A file elsewhere (here in a subfolder, which is not read, so that
    // TearDown removes it too).
    std::filesystem::create_directory(folder / "archiwum");
    // The link's target exists and holds readable text, so following the link would produce a
    // message instead of the expected problem.
    std::filesystem::path outside = folder / "archiwum" / "shadow";
    std::ofstream(outside) << "root:x:0:0";
    struct Case {
        std::string name;
        // Creates the entry at the path it is given, because links and a FIFO cannot be made with
        // write. Opening a FIFO in the usual way waits for a writer, and /dev/zero never ends, so
        // the kind of file has to be known before its content is read.
        std::function<void(const std::filesystem::path &)> make;
        std::string reason;
    } cases[] = {
        {"IN20220327_235958_00_+48600100200_00.txt",
         [&](const auto &path) { std::filesystem::create_symlink(outside, path); },
         "dowiązanie symboliczne, nie jest wczytywane"},
        {"IN20220327_235958_00_+48600100201_00.bin",
         [](const auto &path) { std::filesystem::create_symlink("/dev/zero", path); },
         "dowiązanie symboliczne, nie jest wczytywane"},
        {"IN20220327_235958_00_+48600100202_00.txt",
         [](const auto &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         "potok (FIFO), nie zwykły plik"},
        {"IN20220327_235958_00_+48600100203_00.txt",
         [](const auto &path) { std::ofstream(path) << std::string(maxInboxFileSize + 1, 'a'); },
         "plik ma 1048577 bajtów, więcej niż 1048576"},
        {"IN20220231_120000_00_+48600100204_00.txt",
         [](const auto &path) { std::ofstream(path) << "zglaszam"; },
         "czas z nazwy pliku, 2022-02-31 12:00:00, nie istnieje w kalendarzu"},
        {"IN19991231_235959_00_+48600100205_00.txt",
         [](const auto &path) { std::ofstream(path) << "zglaszam"; },
         "czas z nazwy pliku, 1999-12-31 23:59:59, ma rok spoza lat 2000–2099"},
        {"IN20220327_235958_00_+48600100206_00.txt",
         [](const auto &path) { std::ofstream(path) << utf16be(std::u16string(u"a\0b", 3)); },
         "treść zawiera znak NUL, którego nie da się pokazać"},
        {"IN123456.smsbackup", [](const auto &path) { std::ofstream(path) << "x"; },
         "nazwa nie jest nazwą wiadomości odebranej przez gammu-smsd"},
        {"IN20220327_235958_00_+48\xB3_00.txt",
         [](const auto &path) { std::ofstream(path) << "x"; },
         "nazwa pliku nie jest tekstem UTF-8"},
    };
    // The contents are set so that one rule applies: the large file is one byte over the limit of
    // 1048576, and the zero in "a\0b" stands between letters, unlike the padding at the end that
    // decoding drops.
    for (const Case &c : cases)
        c.make(folder / c.name);
    // The detail format as the daemon writes it now: a .txt file.
    write("IN20220327_235959_00_+48600100207_00.txt", smsBackup);

    InboxReadResult read = readGammuInbox(folder);
    ASSERT_EQ(read.error, "");
    // The good file ends in .txt but holds sections, and its text comes out decoded, so the
    // content decides the format and not the extension.
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_EQ(read.messages[0].text, "zglaszam 6240fa80 plik ł");
    std::map<std::string, std::string> reasons;
    for (const InboxProblem &problem : read.problems)
        reasons[problem.file] = problem.reason;
    // Checked before the loop, because looking up a missing name with [] would add it to the map.
    // Equal sizes also show that neither the subfolder nor the good file was reported.
    EXPECT_EQ(reasons.size(), std::size(cases));
    for (const Case &c : cases)
        EXPECT_EQ(reasons[c.name], c.reason) << c.name;
}

// A part is joined when the one before it is full and the sender, serial, part number and time
// fit. Otherwise it stays a message of its own, so that no text is lost.
TEST_F(GammuFolder, JoinsOnlyPartsOfOneMessageAsTheDaemonNamesThem)
{
    // 87 characters, which is not the length of a full part, so a file numbered 01 after it must
    // not be taken as its continuation.
    const std::string whole = "zglaszam 6240fa80 plik "
                              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Widening char by char is correct only because the text is plain ASCII; a letter such as ł
    // would become two wrong units.
    const std::u16string whole16(whole.begin(), whole.end());
    struct File {
        std::string name;
        std::u16string text;
    };
    // One expected message. Its source is the file name, or the names of the joined parts with
    // plus signs between them.
    struct Message {
        std::string source, text;
        bool note; // taken alone although its part number follows another
    };
    // The files are listed in the order they are written, the messages in the order expected back,
    // by time. In the last case the file of 23:59:58 is written first and comes back last. There a
    // gap of 10 minutes and 1 second is too long to join, while 1 second is accepted in the
    // others.
    struct Case {
        const char *what;
        std::vector<File> files;
        std::vector<Message> messages;
    } cases[] = {
        {"two whole reports in one second are not glued",
         {{"IN20220327_235958_00_+48600100200_00.txt", whole16},
          {"IN20220327_235958_00_+48600100200_01.txt", whole16}},
         {{"IN20220327_235958_00_+48600100200_00.txt", whole, false},
          {"IN20220327_235958_00_+48600100200_01.txt", whole, true}}},
        {"a later part has its own time",
         {{"IN20220327_235958_00_+48600100200_00.txt", fullPart},
          {"IN20220327_235959_00_+48600100200_01.txt", u"koniec"}},
         {{"IN20220327_235958_00_+48600100200_00.txt+IN20220327_235959_00_+48600100200_01.txt",
           fullPartUtf8 + "koniec", false}}},
        {"a new message in the second of another's later part",
         {{"IN20220327_235958_00_+48600100200_00.txt", fullPart},
          {"IN20220327_235959_00_+48600100200_01.txt", u"koniec"},
          {"IN20220327_235959_00_+48600100200_00.txt", whole16}},
         {{"IN20220327_235958_00_+48600100200_00.txt+IN20220327_235959_00_+48600100200_01.txt",
           fullPartUtf8 + "koniec", false},
          {"IN20220327_235959_00_+48600100200_00.txt", whole, false}}},
        {"parts of a message from the same sender in one second, serials apart",
         {{"IN20220327_235958_00_+48600100200_00.txt", whole16},
          {"IN20220327_235958_01_+48600100200_00.txt", fullPart},
          {"IN20220327_235958_01_+48600100200_01.txt", u"koniec"}},
         {{"IN20220327_235958_00_+48600100200_00.txt", whole, false},
          {"IN20220327_235958_01_+48600100200_00.txt+IN20220327_235958_01_+48600100200_01.txt",
           fullPartUtf8 + "koniec", false}}},
        {"a part without the first, one too late, one of another sender",
         {{"IN20220327_235958_00_+48600100200_01.txt", u"sam"},
          {"IN20220327_230000_00_+48600100201_00.txt", fullPart},
          {"IN20220327_231001_00_+48600100201_01.txt", u"późno"},
          {"IN20220327_220000_00_+48600100202_00.txt", fullPart},
          {"IN20220327_220001_00_+48600100203_01.txt", u"obcy"}},
         {{"IN20220327_220000_00_+48600100202_00.txt", fullPartUtf8, false},
          {"IN20220327_220001_00_+48600100203_01.txt", "obcy", true},
          {"IN20220327_230000_00_+48600100201_00.txt", fullPartUtf8, false},
          {"IN20220327_231001_00_+48600100201_01.txt", "późno", true},
          {"IN20220327_235958_00_+48600100200_01.txt", "sam", true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse the same names, so the folder is emptied each time; files left from the
        // case before would add messages or join with the new ones.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        for (const File &file : c.files)
            write(file.name, utf16be(file.text));
        InboxReadResult read = readGammuInbox(folder);
        // A part left alone is still a message with a note, not a problem.
        EXPECT_EQ(read.problems.size(), 0u);
        ASSERT_EQ(read.messages.size(), c.messages.size());
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            EXPECT_EQ(read.messages[i].source, c.messages[i].source);
            EXPECT_EQ(read.messages[i].text, c.messages[i].text);
            // Only whether there is a note is compared, not its words. A full first part whose
            // continuation never came has none; a part numbered 01 taken alone has one.
            EXPECT_EQ(!read.messages[i].note.empty(), c.messages[i].note)
                << read.messages[i].source;
        }
    }
}

} // namespace
