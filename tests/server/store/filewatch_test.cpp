// The file watch, on a real SQLite database in WAL mode in a fresh folder,
// its files deleted or replaced behind the connection's back.

#include "server/store/filewatch.hpp"
#include "temp_folder.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

using namespace server;

namespace
{

namespace fs = std::filesystem;

struct Closer {
    void operator()(sqlite3 *database) const { sqlite3_close_v2(database); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

class FileWatchTest : public ::testing::Test
{
protected:
    // A writer on `path` in WAL mode with one row committed, so that its log
    // and index are open; the watch takes all three.
    void SetUp() override
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        connection.reset(raw);
        // The table in the main file, its one row in the log alone.
        ASSERT_EQ(run("PRAGMA journal_mode = WAL; CREATE TABLE t (x)"), SQLITE_OK);
        ASSERT_EQ(sqlite3_wal_checkpoint_v2(connection.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                            nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(run("INSERT INTO t VALUES (1)"), SQLITE_OK);
        ASSERT_EQ(watch.watchMain(connection.get(), path), "");
        ASSERT_EQ(watch.watchLog(connection.get()), "");
    }

    int run(const char *sql)
    {
        return sqlite3_exec(connection.get(), sql, nullptr, nullptr, nullptr);
    }

    // Rows of t in `file` read alone, without any log beside it.
    static int rowsInMainFileAlone(const std::string &file, const std::string &copy)
    {
        fs::copy_file(file, copy);
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        Connection reader(raw);
        sqlite3_stmt *count = nullptr;
        int rows = -1;
        if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM t", -1, &count, nullptr) == SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW)
            rows = sqlite3_column_int(count, 0);
        sqlite3_finalize(count);
        return rows;
    }

    TempFolder temp{"zglos-filewatch"};
    const fs::path folder = temp.path();
    const std::string path = (folder / "reports.sqlite").string();
    Connection connection;
    FileWatch watch;
};

// Puts another file in the place of `file`.
void replace(const std::string &file)
{
    std::string other = file + ".other";
    std::ofstream(other) << "another file";
    fs::rename(other, file);
}

} // namespace

TEST_F(FileWatchTest, TellsWhichFileWasDeletedOrReplaced)
{
    struct Case {
        std::string suffix; // of the file changed: "", "-wal", "-shm"
        bool deleted;       // else replaced
        std::string said;   // after the path
    };
    const Case cases[] = {
        {"", true, "plik bazy " + path + " został usunięty"},
        {"", false, "pod ścieżką " + path + " jest teraz inny plik niż otwarta baza"},
        {"-wal", true, "dziennik zapisu bazy " + path + "-wal został usunięty"},
        {"-wal", false,
         "pod ścieżką " + path + "-wal jest teraz inny plik niż dziennik zapisu otwartej bazy"},
        {"-shm", true, "indeks dziennika bazy " + path + "-shm został usunięty"},
        {"-shm", false,
         "pod ścieżką " + path + "-shm jest teraz inny plik niż indeks dziennika otwartej bazy"},
    };
    EXPECT_EQ(watch.check(), "");
    for (const Case &change : cases) {
        SCOPED_TRACE(change.said);
        // Each case on its files as SetUp left them: moved aside and back.
        std::string file = path + change.suffix;
        std::string kept = file + ".kept";
        fs::rename(file, kept);
        if (!change.deleted)
            replace(file);
        EXPECT_EQ(watch.check(), change.said);
        fs::remove(file);
        fs::rename(kept, file);
        EXPECT_EQ(watch.check(), "");
    }
}

TEST_F(FileWatchTest, AReaderWatchesTheMainFileAlone)
{
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    Connection reader(raw);
    FileWatch readerWatch;
    ASSERT_EQ(readerWatch.watchMain(reader.get(), path), "");
    fs::remove(path + "-wal");
    EXPECT_EQ(readerWatch.check(), "");
    fs::remove(path);
    EXPECT_EQ(readerWatch.check(), "plik bazy " + path + " został usunięty");
}

TEST_F(FileWatchTest, SavesTheLogOfADeletedLogIntoTheMainFile)
{
    // The row is in the log only, which the path no longer names.
    EXPECT_EQ(rowsInMainFileAlone(path, (folder / "before").string()), 0);
    fs::remove(path + "-wal");
    LogSave saved = watch.saveLog(connection.get());
    EXPECT_EQ(saved.error, "");
    EXPECT_TRUE(saved.copied);
    EXPECT_EQ(rowsInMainFileAlone(path, (folder / "after").string()), 1);
}

TEST_F(FileWatchTest, LeavesTheLogAloneWhileTheMainFileIsNotInPlace)
{
    // The log at the path then holds the most: nothing is copied.
    fs::rename(path, path + ".moved");
    LogSave saved = watch.saveLog(connection.get());
    EXPECT_EQ(saved.error, "");
    EXPECT_FALSE(saved.copied);
    fs::rename(path + ".moved", path);
    EXPECT_EQ(rowsInMainFileAlone(path, (folder / "after").string()), 0);
}

TEST_F(FileWatchTest, GivesTheSizesOfTheFilesAndTheirFileSystem)
{
    DiskFigures figures = watch.diskFigures();
    EXPECT_EQ(figures.databaseBytes, fs::file_size(path));
    EXPECT_EQ(figures.walBytes, fs::file_size(path + "-wal"));
    EXPECT_GT(figures.walBytes.value_or(0), 0u);
    fs::space_info space = fs::space(folder);
    ASSERT_TRUE(figures.sizeBytes && figures.freeBytes);
    EXPECT_EQ(*figures.sizeBytes, space.capacity);
    EXPECT_LE(*figures.freeBytes, *figures.sizeBytes);

    fs::remove(path + "-wal");
    EXPECT_FALSE(watch.diskFigures().walBytes);
}
