// The file step: the line that handleFile prints for files of every kind,
// and what follows a checksum.

#include "client/run/run.hpp"
#include "client/smsreport/smsreport.hpp"
#include "stdio_redirect.hpp"
#include "tests/client/fake_clock.hpp"
#include "tests/client/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace client;

namespace
{

namespace fs = std::filesystem;

// The SHA-256 of no bytes at all, which is what the empty file made below must give.
const std::string emptyChecksum =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using FileStep = ScratchFolder;

TEST_F(FileStep, PrintsWhyThereIsNoChecksum)
{
    // Messages repeat the path as it was given, so working inside the folder lets the cases use
    // short relative names and compare whole lines.
    fs::current_path(folder_);
    // One byte over the limit: 200001/200000 is 100.0005%, which two decimals show as 100.00%
    // although the file is refused.
    makeFile("big200001", "", 200001);
    makeFile("big300000", "", 300000);
    makeFile("big1000000", "", 1000000);
    fs::create_directory("folder");
    // The link exists but its target doesn't. The size lookup follows links, so the expected error
    // is the same as for the missing a.cpp.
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
        // Compares the whole output, so it also proves that no SMS block and no send question
        // follow a failure.
        EXPECT_EQ(stdio.finish(), c.line);
    }
}

TEST_F(FileStep, ChecksumLineIsFollowedBySmsBlockAndSendQuestion)
{
    // Set before handleFile, because the SMS text contains the time. The clock stands still, so
    // the getQRCode call in the expected text below produces the same block.
    fakeNow = 1648425600;
    std::string path = makeFile("a.cpp", "");
    StdioRedirect stdio;
    stdio.closeInput(); // the send question reads end of input: no
    handleFile(path);
    EXPECT_EQ(stdio.finish(), path + ": " + emptyChecksum + "\n" + getQRCode(emptyChecksum) + "\n" +
                                  "Czy wysłać przez Internet? [t/N] > \n");
}

} // namespace
