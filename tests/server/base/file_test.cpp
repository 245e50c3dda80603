// Reading a whole file: what is not a regular file is refused without being
// opened for a read that could block, links only where they are followed,
// and nothing larger than asked. Replacing one: whole, with its mode, and
// nothing left beside it when it fails.

#include "server/base/file.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace server;

namespace
{

TEST(ReadWholeFile, TakesOnlyRegularFilesWithinTheLimit)
{
    TempFolder temp("zglos-file-test");
    const std::filesystem::path folder = temp.path();
    std::ofstream(folder / "small") << "abc";
    std::ofstream(folder / "empty");
    std::ofstream(folder / "large") << std::string(11, 'x');
    std::filesystem::create_symlink("small", folder / "link");
    std::filesystem::create_directory(folder / "folder");
    // No writer ever opens this FIFO, so a plain blocking open for reading would wait without end:
    // a lost check shows up here as a test that hangs.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("fifo", folder / "fifo-link");
    // /dev/zero gives bytes without end and its size says nothing about that, so it has to be
    // refused by its type, not by the limit.
    std::filesystem::create_symlink("/dev/zero", folder / "zero-link");

    struct Case {
        std::string name;
        bool followLink;
        ReadFailure failure;
        // `reason` is how the description begins, not the whole of it: the text for a file that
        // can't be opened goes on after its colon. An empty one means the file is read and nothing
        // is described.
        std::string bytes, reason;
    } cases[] = {
        {"small", false, ReadFailure::none, "abc", ""},
        {"empty", false, ReadFailure::none, "", ""},
        {"link", true, ReadFailure::none, "abc", ""},
        {"link", false, ReadFailure::symbolicLink, "",
         "dowiązanie symboliczne, nie jest wczytywane"},
        {"missing", true, ReadFailure::cannotOpen, "", "nie można otworzyć: "},
        {"fifo", true, ReadFailure::notRegular, "", "potok (FIFO), nie zwykły plik"},
        {"fifo-link", true, ReadFailure::notRegular, "", "potok (FIFO), nie zwykły plik"},
        {"fifo-link", false, ReadFailure::symbolicLink, "",
         "dowiązanie symboliczne, nie jest wczytywane"},
        {"zero-link", true, ReadFailure::notRegular, "", "plik urządzenia, nie zwykły plik"},
        {"folder", true, ReadFailure::notRegular, "", "katalog, nie zwykły plik"},
        {"large", true, ReadFailure::tooLarge, "", "plik ma 11 bajtów, więcej niż 10"},
    };
    // The names in the table are looked up from this descriptor, so it has to stay open until the
    // loop ends.
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    for (const Case &c : cases) {
        // The limit of 10 is one byte under the 11 of "large". The read after the loop takes 3
        // bytes under a limit of 3, so a file exactly at the limit is accepted.
        WholeFile file = readWholeFile(folderFd, c.name, 10, c.followLink);
        EXPECT_EQ(file.failure, c.failure) << c.name;
        EXPECT_EQ(file.bytes, c.bytes) << c.name;
        EXPECT_TRUE(describeReadFailure(file, 10).starts_with(c.reason))
            << c.name << ": " << describeReadFailure(file, 10);
        // Any text starts with an empty string, so the check above proves nothing for the files
        // that were read. This one asks that they have no description and that each refused file
        // has one.
        EXPECT_EQ(describeReadFailure(file, 10).empty(), c.reason.empty()) << c.name;
    }
    ::close(folderFd);
    // A path from the working folder, as an operator gives it.
    EXPECT_EQ(readWholeFile(AT_FDCWD, (folder / "small").string(), 3, false).bytes, "abc");
}

TEST(ReadWholeFile, TellsWhoMayReadTheFile)
{
    TempFolder temp("zglos-file-test");
    const std::filesystem::path path = temp.path() / "key";
    std::ofstream(path) << "k";
    for (mode_t permissions : {mode_t(0600), mode_t(0640), mode_t(0604)}) {
        // chmod sets these bits exactly, while a mode given at creation would lose those in the
        // umask.
        ASSERT_EQ(::chmod(path.c_str(), permissions), 0);
        WholeFile file = readWholeFile(AT_FDCWD, path.string(), 10, false);
        ASSERT_EQ(file.failure, ReadFailure::none);
        // The permission bits come back alone: 0640, not 0100640 as st_mode holds it for a regular
        // file.
        EXPECT_EQ(file.permissions, permissions);
        // On Linux a new file takes the process's effective group, unless its folder has the
        // set-group-ID bit.
        EXPECT_EQ(file.group, ::getegid());
    }
}

std::vector<std::string> namesIn(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no set order, so without the sort the comparisons with
    // a fixed list would pass or fail by chance.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFileDurably, PutsTheWholeFileInPlaceOrLeavesNothingBehind)
{
    TempFolder temp("zglos-file-test");
    const std::filesystem::path path = temp.path() / "punkt.txt";
    // Nothing is at the path yet, so this call creates the file; an empty string means success.
    ASSERT_EQ(replaceFileDurably(path.string(), "pierwszy\n", 0644), "");
    std::ofstream(temp.path() / "inny") << "x";
    // The mode differs from the 0644 above to show that it comes from the argument and is not kept
    // from the file being replaced.
    ASSERT_EQ(replaceFileDurably(path.string(), "drugi\n", 0640), "");
    WholeFile file = readWholeFile(AT_FDCWD, path.string(), 100, false);
    ASSERT_EQ(file.failure, ReadFailure::none);
    EXPECT_EQ(file.bytes, "drugi\n");
    EXPECT_EQ(file.permissions, mode_t(0640));
    // The full listing is compared, so a leftover working copy under any name would fail here, as
    // would a lost neighbour.
    EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"inny", "punkt.txt"}));

    // A folder in the way: the rename fails and the written copy goes.
    std::filesystem::create_directory(temp.path() / "folder");
    std::string error = replaceFileDurably((temp.path() / "folder").string(), "x", 0644);
    EXPECT_NE(error.find("nie można zapisać pliku " + (temp.path() / "folder").string()),
              std::string::npos)
        << error;
    EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"folder", "inny", "punkt.txt"}));

    // The parent folder doesn't exist, so this fails one step earlier than the rename, when the
    // new copy is to be created, and the message names that step.
    error = replaceFileDurably((temp.path() / "brak" / "punkt.txt").string(), "x", 0644);
    EXPECT_NE(error.find("nie można utworzyć pliku obok"), std::string::npos) << error;
}

} // namespace
