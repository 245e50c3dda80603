// A fresh folder of a test's own under /tmp, removed with everything in it
// when the test ends, so that no test sees another's files (not even those
// of a copy of itself running at the same time) and none leaves any behind.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

class TempFolder
{
public:
    // `name` starts the folder's name, so that a folder left by a killed
    // test tells which test it was.
    explicit TempFolder(const std::string &name)
    {
        std::string pattern = "/tmp/" + name + "-XXXXXX";
        // A throw fails the test that was being set up, with this message.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error)
            ADD_FAILURE() << "left behind " << path_ << ": " << error.message();
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};
