// The witness's record on a real SQLite file: what it stores is there after
// the file is closed and opened again, a decision to store nothing stores
// nothing, and a file that is another program's, or that another witness
// has open, is refused.

#include "server/store/witnessstate.hpp"
#include "temp_folder.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

using namespace server;

namespace
{

// Each field follows from `size` and `fill`, so the tests can work out what must come back:
// headOf(9, 0xBB) has a root of 0xBB bytes, the checkpoint "log\n9\n...\n" and a cosignedAt of
// 1'766'000'009.
CosignedHead headOf(std::uint64_t size, unsigned char fill)
{
    CosignedHead head;
    head.size = size;
    head.root.fill(fill);
    head.checkpoint = "log\n" + std::to_string(size) + "\n...\n";
    head.cosignedAt = 1'766'000'000 + static_cast<std::int64_t>(size);
    return head;
}

TEST(WitnessState, KeepsTheLatestHeadOfEachLogAcrossReopening)
{
    TempFolder folder("witness-state");
    std::string path = (folder.path() / "swiadek.db").string();
    {
        WitnessState::Opened opened = WitnessState::open(path);
        ASSERT_TRUE(opened.state) << opened.error;
        // Filled in advance, so that finding it empty below proves that the callback ran and was
        // given no head; had it started empty, a callback that was never called would pass too.
        std::optional<CosignedHead> seen = headOf(99, 0);
        ASSERT_EQ(opened.state->update("a.example/log",
                                       [&](const auto &latest) {
                                           seen = latest;
                                           return headOf(5, 0xAA);
                                       }),
                  "");
        EXPECT_FALSE(seen); // nothing before the first
        // The callback decides from the head stored last: here it gets the one of size 5 and
        // returns its successor, which replaces it under the same log's name.
        ASSERT_EQ(opened.state->update("a.example/log",
                                       [&](const auto &latest) {
                                           seen = latest;
                                           return headOf(9, 0xBB);
                                       }),
                  "");
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->size, 5u);
        EXPECT_EQ(seen->root[0], 0xAA);
        ASSERT_EQ(opened.state->update("b.example/log", [](const auto &) { return headOf(1, 1); }),
                  "");
        // A refusal stores nothing.
        ASSERT_EQ(opened.state->update("a.example/log",
                                       [](const auto &) { return std::optional<CosignedHead>(); }),
                  "");
        // While it is open, nobody else may have the file.
        WitnessState::Opened second = WitnessState::open(path);
        EXPECT_FALSE(second.state);
        EXPECT_NE(second.error.find("nie można otworzyć bazy świadka " + path), std::string::npos)
            << second.error;
    }
    // This open can succeed only because `opened` went at the end of the block above and let go of
    // the file.
    WitnessState::Opened reopened = WitnessState::open(path);
    ASSERT_TRUE(reopened.state) << reopened.error;
    WitnessState::Latest a = reopened.state->latest("a.example/log");
    ASSERT_TRUE(a.head) << a.error;
    // Still 9: the update that returned an empty optional reported no error and left the head
    // before it in place.
    EXPECT_EQ(a.head->size, 9u);
    // The last byte of the root; the check before reopening read the first.
    EXPECT_EQ(a.head->root[31], 0xBB);
    EXPECT_EQ(a.head->checkpoint, "log\n9\n...\n");
    EXPECT_EQ(a.head->cosignedAt, 1'766'000'009);
    EXPECT_EQ(reopened.state->latest("b.example/log").head->size, 1u);
    EXPECT_FALSE(reopened.state->latest("c.example/log").head);
}

TEST(WitnessState, RefusesAFileThatIsNotAWitnessRecord)
{
    TempFolder folder("witness-state");
    std::string path = (folder.path() / "zgloszenia.db").string();
    sqlite3 *database = nullptr;
    // A sound SQLite database with another program's table, so SQLite has nothing against it and
    // the refusal has to come from what the file holds.
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database, "CREATE TABLE reports (number INTEGER PRIMARY KEY)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);
    WitnessState::Opened opened = WitnessState::open(path);
    EXPECT_FALSE(opened.state);
    EXPECT_NE(opened.error.find("to nie jest baza świadka"), std::string::npos) << opened.error;

    std::string text = (folder.path() / "tekst.db").string();
    std::FILE *file = std::fopen(text.c_str(), "w");
    ASSERT_TRUE(file);
    std::fputs("to nie jest baza SQLite, tylko tekst dłuższy niż nagłówek pliku bazy\n"
               "..............................................................\n",
               file);
    // Closing flushes the text to disk; before that the file could still be empty, and SQLite
    // takes an empty file for a new database.
    std::fclose(file);
    EXPECT_FALSE(WitnessState::open(text).state);
}

} // namespace
