// A fixture that gives each test a fresh folder of its own under the system's
// temporary folder, removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

class ScratchFolder : public testing::Test
{
protected:
    void SetUp() override
    {
        const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::temp_directory_path() /
                  ("zglos-" + std::string(test->test_suite_name()) + "-" +
                   std::to_string(getpid()) + "-" + test->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // A file of `content`, or of `size` zero bytes when `content` is empty.
    std::string makeFile(const std::string &name, const std::string &content,
                         std::uintmax_t size = 0)
    {
        std::string path = folder_ / name;
        std::ofstream(path, std::ios::binary) << content;
        if (content.empty())
            std::filesystem::resize_file(path, size);
        return path;
    }

    std::filesystem::path folder_;
};
