// The checksum of a file: files within the limit, and a pipe, whose size
// only reading tells. Why a file has no checksum is tested through the line
// that handleFile prints (tests/client/run/run_test.cpp).

#include "client/fingerprint/fingerprint.hpp"
#include "tests/client/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>

using namespace client;

namespace
{

const std::string emptyChecksum =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using ChecksumFile = ScratchFolder;

TEST_F(ChecksumFile, ChecksumsOfFilesWithinTheLimit)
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

// A named pipe reports size 0: what it delivers decides.
TEST_F(ChecksumFile, PipeIsBoundedByWhatItDelivers)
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

} // namespace
