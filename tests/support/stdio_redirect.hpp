// Points the process's standard input at a pipe and its standard output at a
// temporary file, so that code which reads and writes the file descriptors
// directly can be driven and watched. GoogleTest reports failures on
// standard output too, so a test ends the redirect with finish() before it
// checks anything; a check made while it lasts would hide its own details.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

class StdioRedirect
{
public:
    StdioRedirect()
    {
        savedInput_ = dup(STDIN_FILENO);
        savedOutput_ = dup(STDOUT_FILENO);
        int ends[2];
        if (pipe(ends) == 0) {
            dup2(ends[0], STDIN_FILENO);
            close(ends[0]);
            writeEnd_ = ends[1];
        }
        output_ = std::tmpfile();
        dup2(fileno(output_), STDOUT_FILENO);
    }

    ~StdioRedirect() { finish(); }

    StdioRedirect(const StdioRedirect &) = delete;
    StdioRedirect &operator=(const StdioRedirect &) = delete;

    // Writes `bytes` into standard input in one write.
    void type(std::string_view bytes) const
    {
        if (write(writeEnd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::perror("writing standard input");
    }

    // Ends standard input: further reads see end of input.
    void closeInput()
    {
        if (writeEnd_ >= 0)
            close(writeEnd_);
        writeEnd_ = -1;
    }

    // Ends the redirect, giving standard input and output back, and returns
    // everything written to standard output meanwhile. Later calls return "".
    std::string finish()
    {
        if (!output_)
            return "";
        std::string text = output();
        closeInput();
        dup2(savedInput_, STDIN_FILENO);
        dup2(savedOutput_, STDOUT_FILENO);
        close(savedInput_);
        close(savedOutput_);
        std::fclose(output_);
        output_ = nullptr;
        return text;
    }

    // Bytes written to standard input that nobody has read yet.
    int unreadInput() const
    {
        int pending = 0;
        ioctl(STDIN_FILENO, FIONREAD, &pending);
        return pending;
    }

private:
    std::string output() const
    {
        std::string text;
        char chunk[4096];
        ssize_t got;
        for (off_t at = 0; (got = pread(fileno(output_), chunk, sizeof chunk, at)) > 0; at += got)
            text.append(chunk, static_cast<std::size_t>(got));
        return text;
    }

    int savedInput_ = -1;
    int savedOutput_ = -1;
    int writeEnd_ = -1;
    std::FILE *output_ = nullptr;
};
