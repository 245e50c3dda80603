// libFuzzer target for the prompt's reading of the first character. The
// decoder is checked against an encoder: a character is decoded exactly when
// the input begins with its one valid UTF-8 form, and the input counts as
// incomplete exactly when it is a proper beginning of such a form. Then the
// same bytes go through askQuestion over a pipe on standard input, whose
// answer depends on the first byte alone.

#include "client/prompt/prompt.hpp"
#include "fuzz_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>

using namespace client;

namespace
{

constexpr char32_t replacementCharacter = 0xFFFD;
// Larger than the prompt's buffer, smaller than a pipe's, so that writing the
// whole input before reading never blocks.
constexpr std::size_t maxPipedInput = 8192;

bool isScalarValue(char32_t c)
{
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

std::string encodeUtf8(char32_t c)
{
    std::string bytes;
    if (c < 0x80) {
        bytes += static_cast<char>(c);
    } else if (c < 0x800) {
        bytes += static_cast<char>(0xC0 | (c >> 6));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes += static_cast<char>(0xE0 | (c >> 12));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (c >> 18));
        bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
    return bytes;
}

// Every proper beginning of a valid UTF-8 form, found by encoding every
// scalar value once.
const std::set<std::string> &properBeginnings()
{
    static const std::set<std::string> beginnings = [] {
        std::set<std::string> found;
        for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
            if (!isScalarValue(c))
                continue;
            std::string form = encodeUtf8(c);
            for (std::size_t length = 1; length < form.size(); ++length)
                found.insert(form.substr(0, length));
        }
        return found;
    }();
    return beginnings;
}

// The character whose valid form begins `bytes`, if any: at most one length
// can fit, since the first byte fixes the length of every valid form.
bool validFirstCharacter(std::string_view bytes, char32_t &character)
{
    for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
        char32_t value =
            static_cast<unsigned char>(bytes[0]) & (0xFF >> (length == 1 ? 1 : length + 1));
        for (std::size_t i = 1; i < length; ++i)
            value = (value << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
        if (isScalarValue(value) && encodeUtf8(value) == bytes.substr(0, length)) {
            character = value;
            return true;
        }
    }
    return false;
}

int nullInput = -1;

// askQuestion with `bytes` waiting in a pipe on standard input.
bool askOverPipe(std::string_view bytes)
{
    int ends[2];
    FUZZ_CHECK(pipe(ends) == 0);
    FUZZ_CHECK(write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(ends[1]);
    FUZZ_CHECK(dup2(ends[0], STDIN_FILENO) == STDIN_FILENO);
    close(ends[0]);
    bool answer = askQuestion("? ");
    // Drops the pipe but keeps descriptor 0 taken, so that the next pipe
    // does not land on it.
    FUZZ_CHECK(dup2(nullInput, STDIN_FILENO) == STDIN_FILENO);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The questions are written to standard output: keep them off the log.
    int nullOutput = open("/dev/null", O_WRONLY);
    FUZZ_CHECK(dup2(nullOutput, STDOUT_FILENO) == STDOUT_FILENO);
    close(nullOutput);
    nullInput = open("/dev/null", O_RDONLY);
    FUZZ_CHECK(nullInput >= 0);
    properBeginnings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);

    char32_t decoded = decodeFirstCharacter(bytes);
    char32_t expected = replacementCharacter;
    validFirstCharacter(bytes, expected);
    FUZZ_CHECK(decoded == expected);

    bool incomplete =
        bytes.empty() || (bytes.size() < 4 && properBeginnings().contains(std::string(bytes)));
    FUZZ_CHECK(isIncompleteUtf8(bytes) == incomplete);

    if (size <= maxPipedInput) {
        bool yes =
            !bytes.empty() && std::string_view("YyTt").find(bytes[0]) != std::string_view::npos;
        FUZZ_CHECK(askOverPipe(bytes) == yes);
    }
    return 0;
}
