// The file step: the line that handleFile prints for files of every kind,
// and what follows a checksum.

#include "client/fingerprint/fingerprint.hpp"
#include "client/smsreport/smsreport.hpp"
#include "stdio_redirect.hpp"
#include "tests/client/fake_clock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace client;

namespace
{

namespace fs = std::filesystem;

const std::string emptyChecksum =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A scratch folder of its own for each test.
class FileStep : public testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() /
                  ("zglos-fingerprint-" + std::to_string(getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A file of `content`, or of `size` zero bytes when `content` is empty.
    std::string makeFile(const std::string &name, const std::string &content,
                         std::uintmax_t size = 0)
    {
        std::string path = folder_ / name;
        std::ofstream(path, std::ios::binary) << content;
        if (content.empty())
            fs::resize_file(path, size);
        return path;
    }

    fs::path folder_;
};

TEST_F(FileStep, ChecksumsOfFilesWithinTheLimit)
{
    struct Case {
        std::string content;
        std::string checksum;
    } cases[] = {
        {"", emptyChecksum},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(200000, 'a'),
         "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
    };
    for (const Case &c : cases) {
        std::string path = makeFile("a.cpp", c.content);
        FileChecksum result = checksumFile(path);
        EXPECT_EQ(result.checksum, c.checksum) << c.content.size() << " bytes";
        EXPECT_EQ(result.failure, "");
    }
}

TEST_F(FileStep, PrintsWhyThereIsNoChecksum)
{
    fs::current_path(folder_);
    makeFile("big200001", "", 200001);
    makeFile("big300000", "", 300000);
    makeFile("big1000000", "", 1000000);
    fs::create_directory("folder");
    fs::create_symlink("nowhere", "dangling");

    struct Case {
        std::string path;
        std::string line;
    } cases[] = {
        {"big200001",
         "big200001: Przekroczono dozwolony rozmiar pliku: 200001/200000 bajtów (100.00%)\n"},
        {"big300000",
         "big300000: Przekroczono dozwolony rozmiar pliku: 300000/200000 bajtów (150.00%)\n"},
        {"big1000000",
         "big1000000: Przekroczono dozwolony rozmiar pliku: 1000000/200000 bajtów (500.00%)\n"},
        {"a.cpp", "a.cpp: Błąd odczytu rozmiaru pliku: stat a.cpp: no such file or directory\n"},
        {"dangling",
         "dangling: Błąd odczytu rozmiaru pliku: stat dangling: no such file or directory\n"},
        {"folder", "folder: Błąd odczytu pliku: read folder: is a directory\n"},
        {"./folder/", "./folder/: Błąd odczytu pliku: read ./folder/: is a directory\n"},
        // The status reports no size, so only reading finds the limit.
        {"/dev/zero", "/dev/zero: Przekroczono dozwolony rozmiar pliku: ponad 200000 bajtów\n"},
    };
    for (const Case &c : cases) {
        StdioRedirect stdio;
        handleFile(c.path);
        EXPECT_EQ(stdio.finish(), c.line);
    }
}

// A named pipe reports size 0: what it delivers decides.
TEST_F(FileStep, PipeIsBoundedByWhatItDelivers)
{
    std::string path = folder_ / "pipe";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    for (std::size_t size : {std::size_t{200000}, std::size_t{200001}}) {
        std::thread writer(
            [&] { std::ofstream(path, std::ios::binary) << std::string(size, 'a'); });
        FileChecksum result = checksumFile(path);
        writer.join();
        if (size == 200000) {
            EXPECT_EQ(result.checksum,
                      "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
        } else {
            EXPECT_EQ(result.checksum, std::nullopt);
            EXPECT_EQ(result.failure, "Przekroczono dozwolony rozmiar pliku: ponad 200000 bajtów");
        }
    }
}

TEST_F(FileStep, ChecksumLineIsFollowedBySmsBlockAndSendQuestion)
{
    fakeNow = 1648425600;
    std::string path = makeFile("a.cpp", "");
    StdioRedirect stdio;
    stdio.closeInput(); // the send question reads end of input: no
    handleFile(path);
    EXPECT_EQ(stdio.finish(), path + ": " + emptyChecksum + "\n" + getQRCode(emptyChecksum) + "\n" +
                                  "Czy wysłać przez Internet? [t/N] > \n");
}

} // namespace
