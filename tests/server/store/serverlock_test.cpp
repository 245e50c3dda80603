/*
 * Checks that a database can be held by one server at a time, using real lock files in a temporary
 * folder. Each take yields either a lock or an error text, and the lock lasts as long as the
 * object that owns it. The tests therefore steer the outcome through scopes and moves: a take is
 * refused while an earlier lock lives and succeeds once it is gone.
 */
#include "server/store/serverlock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace server
{
namespace
{

// SetUp only composes the database path and creates no file there, so most takes here run for a
// database that does not exist yet.
class ServerLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char name[] = "/tmp/zglos-lock-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder_ = name;
        database_ = (folder_ / "zgloszenia.sqlite").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
    std::string database_;
};

// flock locks belong to an open file, not to a process: a second take in
// this process meets the first as another server's would.
TEST_F(ServerLockTest, SecondTakeIsRefusedNamingTheDatabaseAndTheHolder)
{
    TakenLock first = takeServerLock(database_);
    ASSERT_TRUE(first.lock) << first.error;
    TakenLock second = takeServerLock(database_);
    EXPECT_FALSE(second.lock);
    // Holder and asker are the same process here, so the PID in the message is the test's own.
    EXPECT_EQ(second.error, "baza " + database_ +
                                " jest już otwarta przez inny serwer (zglos-serwer serve, PID " +
                                std::to_string(getpid()) +
                                "); dwa serwery na jednej bazie podpisywałyby różne punkty "
                                "kontrolne; zatrzymaj tamten albo podaj inną bazę (--db)");
    TakenLock other = takeServerLock(database_ + "-inna");
    EXPECT_TRUE(other.lock) << other.error;
    // The same file by another name.
    std::ofstream(database_).put('\0');
    std::filesystem::create_directory(folder_ / "gdzie-indziej");
    // The link has another folder and another name, so a lock chosen by the path as given would
    // not collide. The refusal shows that the link is followed to the file, which is why that file
    // is created first.
    std::filesystem::create_symlink(database_, folder_ / "gdzie-indziej" / "baza.sqlite");
    EXPECT_FALSE(takeServerLock((folder_ / "gdzie-indziej" / "baza.sqlite").string()).lock);
}

TEST_F(ServerLockTest, LetGoWhenTheHolderEnds)
{
    {
        TakenLock first = takeServerLock(database_);
        ASSERT_TRUE(first.lock) << first.error;
        // Ownership passes to `moved`, which keeps the lock until the closing brace destroys it;
        // only then can the take below succeed.
        ServerLock moved = std::move(*first.lock);
        first.lock.reset(); // the moved-from lock lets nothing go
        EXPECT_FALSE(takeServerLock(database_).lock);
    }
    TakenLock again = takeServerLock(database_);
    EXPECT_TRUE(again.lock) << again.error;
}

TEST_F(ServerLockTest, LockFileThatIsNotARegularFileIsRefused)
{
    // The pipe is put at the lock's path before the first take. Opening a pipe can wait for its
    // other end, so the take must also return without hanging.
    ASSERT_EQ(mkfifo(serverLockPathFor(database_).c_str(), 0600), 0);
    TakenLock taken = takeServerLock(database_);
    EXPECT_FALSE(taken.lock);
    EXPECT_EQ(taken.error, "nie można zablokować bazy " + database_ + " dla tego serwera (plik " +
                               serverLockPathFor(database_) + "): to nie jest zwykły plik");
}

} // namespace
} // namespace server
