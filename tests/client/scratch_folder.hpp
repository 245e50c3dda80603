// A fixture that gives each test a fresh folder of its own, removed with
// everything in it when the test ends, and makes files in it.
#pragma once

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

class ScratchFolder : public testing::Test
{
protected:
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

    TempFolder scratch_{"zglos-client-test"};
    const std::filesystem::path folder_ = scratch_.path();
};
