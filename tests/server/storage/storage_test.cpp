// The reports database, on real SQLite files in a fresh folder.

#include "server/storage/storage.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace server;

namespace
{

// Both checksums have 64 characters from the lower-case hex range, the second as 63 zeros and an
// "f". They have to differ so that a report read back can be told from the other one.
const std::string checksumA(64, 'a');
const std::string checksumB = std::string(63, '0') + "f";

// GoogleTest builds a new fixture object for each test, so each one gets its own folder. SetUp
// only names the database file; it is the test's own openDatabase call in readWrite mode that
// creates it.
class StorageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the folder's real name over the X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/zglos-storage-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = (folder / "reports.sqlite").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Runs SQL on the raw connection, past the storage functions, and returns SQLite's message, or
    // an empty string on success. SQLite allocates the message, so it is copied before
    // sqlite3_free releases it; freeing null is allowed.
    std::string execute(sqlite3 *database, const char *sql)
    {
        char *message = nullptr;
        sqlite3_exec(database, sql, nullptr, nullptr, &message);
        std::string text = message ? message : "";
        sqlite3_free(message);
        return text;
    }

    std::filesystem::path folder;
    std::string path;
};

TEST_F(StorageTest, NumbersReportsAndReadsThemBackInTimeOrder)
{
    OpenedDatabase opened = openDatabase(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.database) << opened.error;
    // The later report goes in first, so the order of numbers and the order of times disagree:
    // number 1 has time 2'000'000 and number 2 has 1'000'000. Reading back must then give 2 before
    // 1, which an order by number would fail.
    NewReport later{checksumA, 2'000'000, "192.0.2.7", Channel::https};
    NewReport earlier{checksumB, 1'000'000, "", Channel::sms};
    AppendResult first = appendReports(opened.database.get(), std::vector{later, earlier});
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.numbers, (std::vector<std::int64_t>{1, 2}));
    // The writer is closed first, so what the reader finds comes from the files and not from a
    // connection still open.
    opened.database.reset();

    OpenedDatabase reader = openDatabase(path, OpenMode::readOnly);
    ASSERT_TRUE(reader.database) << reader.error;
    ReadResult read = readReports(reader.database.get());
    ASSERT_EQ(read.error, "");
    // A fatal check, because the lines below index the vector and would run past its end if a
    // report were lacking.
    ASSERT_EQ(read.reports.size(), 2u);
    EXPECT_EQ(read.reports[0].number, 2);
    EXPECT_EQ(read.reports[0].report.sha256, checksumB);
    EXPECT_EQ(read.reports[0].report.channel, Channel::sms);
    EXPECT_EQ(read.reports[1].number, 1);
    EXPECT_EQ(read.reports[1].report.received, 2'000'000);
    EXPECT_EQ(read.reports[1].report.clientAddress, "192.0.2.7");
}

TEST_F(StorageTest, KeepsItsSettingsAndRefusesToChangeOrDeleteAReport)
{
    OpenedDatabase opened = openDatabase(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.database) << opened.error;
    sqlite3 *database = opened.database.get();
    ASSERT_EQ(
        appendReports(database, std::vector{NewReport{checksumA, 1, "", Channel::https}}).error,
        "");

    // Gives the first column of the first row as text, or an empty string when there is no row.
    // The text belongs to the statement, so it is copied before the statement is finalized.
    auto single = [&](const char *sql) {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(database, sql, -1, &statement, nullptr);
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    };
    EXPECT_EQ(single("PRAGMA journal_mode"), "wal");
    // SQLite keeps this setting per connection and not in the file, so it has to be asked on the
    // very connection that openDatabase returned.
    EXPECT_EQ(single("PRAGMA synchronous"), "2"); // FULL
    EXPECT_EQ(single("PRAGMA user_version"), std::to_string(currentSchemaVersion));
    // Setting the column to itself would change no data, so the refusal must be of the update as
    // such. The report appended above is needed: with an empty table neither statement would have
    // a row to touch.
    EXPECT_NE(execute(database, "UPDATE reports SET sha256 = sha256"), "");
    EXPECT_NE(execute(database, "DELETE FROM reports"), "");
    EXPECT_EQ(single("SELECT count(*) FROM reports"), "1");
}

TEST_F(StorageTest, StoresNothingOfABatchWithOneBadReport)
{
    OpenedDatabase opened = openDatabase(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.database) << opened.error;
    // The good report stands first, so a batch stored row by row would leave it behind when "ABC"
    // is refused. The empty read below rules that out, and the good report sent alone then gets
    // number 1.
    std::vector<NewReport> batch = {{checksumA, 1, "", Channel::https},
                                    {"ABC", 2, "", Channel::https}};
    AppendResult appended = appendReports(opened.database.get(), batch);
    EXPECT_NE(appended.error, "");
    EXPECT_TRUE(appended.numbers.empty());
    EXPECT_TRUE(readReports(opened.database.get()).reports.empty());
    // The connection is usable again afterwards.
    EXPECT_EQ(appendReports(opened.database.get(), std::span(batch).first(1)).numbers,
              (std::vector<std::int64_t>{1}));
}

TEST_F(StorageTest, SaysWhyADatabaseCannotBeOpened)
{
    // The stream is a temporary that closes at the end of its statement, so the bytes are written
    // out before the path is returned.
    auto writeFile = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return (folder / name).string();
    };
    // Makes the file with plain SQLite calls, so it carries only what the given SQL puts there and
    // nothing that openDatabase would set up.
    auto sqliteFile = [&](const std::string &name, const char *sql) {
        sqlite3 *database = nullptr;
        std::string file = (folder / name).string();
        sqlite3_open(file.c_str(), &database);
        sqlite3_exec(database, sql, nullptr, nullptr, nullptr);
        sqlite3_close(database);
        return file;
    };
    std::string missingFolder = (folder / "nie-ma" / "reports.sqlite").string();
    std::string notADatabase = writeFile("notes.txt", std::string(4096, 'x'));
    std::string otherProgram = sqliteFile("other.sqlite", "CREATE TABLE t (x)");
    // Only the version is set here and no table is made, while the file above has a table and the
    // default version 0. Each therefore leads to its own message.
    std::string newer = sqliteFile("newer.sqlite", "PRAGMA user_version = 99");
    std::string missingFile = (folder / "brak.sqlite").string();
    std::string empty = sqliteFile("empty.sqlite", "");

    struct Case {
        std::string path;
        OpenMode mode;
        std::string error;
    } cases[] = {
        {missingFolder, OpenMode::readWrite,
         "nie można otworzyć bazy " + missingFolder + ": katalog " + (folder / "nie-ma").string() +
             " nie istnieje"},
        {missingFile, OpenMode::readOnly,
         "nie można otworzyć bazy " + missingFile + ": plik nie istnieje"},
        {folder.string(), OpenMode::readWrite,
         "nie można otworzyć bazy " + folder.string() + ": to katalog, nie plik"},
        {notADatabase, OpenMode::readWrite,
         "nie można otworzyć bazy " + notADatabase + ": plik nie jest bazą danych SQLite"},
        {otherProgram, OpenMode::readWrite,
         "nie można otworzyć bazy " + otherProgram +
             ": plik jest bazą SQLite, ale nie bazą zgłoszeń zglos-serwer"},
        {newer, OpenMode::readOnly,
         "nie można otworzyć bazy " + newer +
             ": baza ma schemat w wersji 99, nowszej niż znana temu programowi (" +
             std::to_string(currentSchemaVersion) + "); użyj nowszego zglos-serwer"},
        {empty, OpenMode::readOnly,
         "nie można otworzyć bazy " + empty +
             ": baza ma starszy schemat; zglos-serwer serve go uaktualni"},
    };
    // The checks inside are not fatal, so one wrong message doesn't hide the cases after it.
    for (const Case &c : cases) {
        OpenedDatabase opened = openDatabase(c.path, c.mode);
        EXPECT_FALSE(opened.database) << c.path;
        EXPECT_EQ(opened.error, c.error);
    }
    // None of them was changed by the attempt.
    EXPECT_FALSE(std::filesystem::exists(missingFile));
    EXPECT_EQ(std::filesystem::file_size(notADatabase), 4096u);
}

} // namespace
