// Finding and hashing handed-in files: folders walked, every file hashed
// the same on any number of threads, failures named per file.

#include "server/commands/filehash.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace server;

namespace
{

// Builds a small tree of real files, links and a FIFO in a temporary folder, then runs it through
// findFiles and hashFiles. The list from the first call is the input of the second, so a path that
// cannot be read travels on and only gets its error when hashing. The fixture supplies the folder
// and a helper that writes files into it.
class FileHash : public ::testing::Test
{
protected:
    std::string write(const std::string &name, const std::string &bytes)
    {
        // Without the parent folders the stream would fail to open and the write would be lost
        // silently. The stream is a temporary, so it is flushed and closed before the path is
        // returned.
        std::filesystem::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return (folder / name).string();
    }
    TempFolder temp{"zglos-filehash"};
    // Initialised from temp, so it must stay declared after it: members are built in declaration
    // order.
    const std::filesystem::path folder = temp.path();
};

TEST_F(FileHash, WalksFoldersAndHashesEveryFileAlikeOnAnyNumberOfThreads)
{
    std::string empty = write("ala/a.cpp", "");
    std::string abc = write("ala/gleboko/b.cpp", "abc");
    // Larger than zglos accepts and than one read.
    std::string big = write("ola/duzy.cpp", std::string(1'000'000, 'a'));
    // This link leads back to a folder already in the tree. It must come out as a problem and not
    // be entered, or the files of ola would be listed twice.
    std::filesystem::create_symlink(folder / "ola", folder / "link-do-ola");
    std::filesystem::create_symlink(abc, folder / "ola" / "link.cpp");
    std::filesystem::create_symlink(folder / "nie-ma", folder / "ola" / "zerwany.cpp");
    // Opening a FIFO for reading normally blocks until a writer appears, so hashing must report it
    // instead of waiting.
    ASSERT_EQ(mkfifo((folder / "ola" / "kolejka").c_str(), 0600), 0);

    // The file abc is reached twice, through the folder and by its own path, yet is expected once.
    // The missing brak.cpp is still listed, and its error comes from hashFiles.
    std::vector<std::string> paths = {folder.string(), abc, (folder / "brak.cpp").string()};
    FoundFiles found = findFiles(paths);
    std::vector<std::string> expected = {(folder / "brak.cpp").string(),
                                         empty,
                                         abc,
                                         big,
                                         (folder / "ola" / "kolejka").string(),
                                         (folder / "ola" / "link.cpp").string(),
                                         (folder / "ola" / "zerwany.cpp").string()};
    // The result is compared element by element, so findFiles has to return its paths sorted.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found.files, expected);
    ASSERT_EQ(found.problems.size(), 1u);
    EXPECT_EQ(found.problems[0].path, (folder / "link-do-ola").string());
    EXPECT_EQ(found.problems[0].reason, "dowiązanie symboliczne do katalogu, nieprzeglądane");

    // Maps a path to its expected digest and error, one of which is empty. The link to abc has the
    // digest of its target.
    std::map<std::string, std::pair<std::string, std::string>> want = {
        {(folder / "brak.cpp").string(), {"", "nie ma takiego pliku ani katalogu"}},
        {empty, {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""}},
        {abc, {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""}},
        {big, {"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", ""}},
        {(folder / "ola" / "kolejka").string(), {"", "to potok (FIFO), nie zwykły plik"}},
        {(folder / "ola" / "link.cpp").string(),
         {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""}},
        {(folder / "ola" / "zerwany.cpp").string(), {"", "nie ma takiego pliku ani katalogu"}},
    };
    // One thread, a few, and five for seven files: digests[i] must belong to files[i] whichever
    // thread finishes first.
    for (unsigned threads : {1u, 2u, 5u}) {
        std::vector<FileDigest> digests = hashFiles(found.files, threads);
        ASSERT_EQ(digests.size(), found.files.size());
        for (std::size_t i = 0; i < found.files.size(); ++i) {
            EXPECT_EQ(digests[i].sha256, want[found.files[i]].first) << found.files[i];
            EXPECT_EQ(digests[i].error, want[found.files[i]].second) << found.files[i];
        }
    }
    EXPECT_EQ(hashFiles(std::vector{big}, 2)[0].size, 1'000'000u);
}

} // namespace
