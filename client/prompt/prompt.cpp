#include "client/prompt/prompt.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <unistd.h>

namespace client
{

namespace
{

constexpr std::size_t answerBufferSize = 4096;
constexpr std::array<char32_t, 4> acceptedAnswers = {U'Y', U'y', U'T', U't'};
constexpr char32_t replacementCharacter = 0xFFFD;

// Bytes in the sequence that `lead` begins, or 0 when no sequence begins so.
std::size_t sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Whether `byte` may stand at `index` (1 to 3) of a sequence begun by `lead`.
// The narrower second-byte ranges rule out overlong forms, surrogates and
// code points above U+10FFFF.
bool continuesSequence(unsigned char lead, std::size_t index, unsigned char byte)
{
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (index == 1) {
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
        else if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    return byte >= low && byte <= high;
}

// How many bytes from the start of `bytes` fit the sequence its first byte
// begins (at most that sequence's length).
std::size_t fittingPrefix(std::string_view bytes)
{
    auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = sequenceLength(lead);
    std::size_t fitting = length == 0 ? 0 : 1;
    while (fitting < length && fitting < bytes.size() &&
           continuesSequence(lead, fitting, static_cast<unsigned char>(bytes[fitting])))
        ++fitting;
    return fitting;
}

// Waits until standard input has something to read, or its end or an error.
// False when even waiting fails. Needed when the descriptor was left
// non-blocking by another program: its flags are shared with that program,
// so they are not changed here.
bool waitForInput()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready;
    do
        ready = poll(&input, 1, -1);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && !(input.revents & POLLNVAL);
}

// Reads standard input into `buffer` until it holds a whole first character,
// is full, or the input ends. Returns the bytes read; none at end of input or
// on an error.
std::string_view readFirstCharacter(std::array<char, answerBufferSize> &buffer)
{
    std::size_t filled = 0;
    do {
        ssize_t got = read(STDIN_FILENO, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForInput())
            continue;
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    } while (filled < buffer.size() && isIncompleteUtf8({buffer.data(), filled}));
    return {buffer.data(), filled};
}

} // namespace

void printText(std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // nowhere to show it; the run goes on regardless
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool isIncompleteUtf8(std::string_view bytes)
{
    if (bytes.empty())
        return true;
    std::size_t fitting = fittingPrefix(bytes);
    return fitting == bytes.size() &&
           fitting < sequenceLength(static_cast<unsigned char>(bytes[0]));
}

char32_t decodeFirstCharacter(std::string_view bytes)
{
    if (bytes.empty())
        return replacementCharacter;
    auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = sequenceLength(lead);
    if (length == 0 || fittingPrefix(bytes) < length)
        return replacementCharacter;
    if (length == 1)
        return lead;
    static constexpr unsigned char leadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t character = lead & leadBits[length];
    for (std::size_t i = 1; i < length; ++i)
        character = (character << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    return character;
}

bool askQuestion(std::string_view question)
{
    printText(question);
    std::array<char, answerBufferSize> buffer;
    std::string_view answer = readFirstCharacter(buffer);
    if (!question.empty())
        printText("\n");
    if (answer.empty())
        return false;
    char32_t first = decodeFirstCharacter(answer);
    for (char32_t accepted : acceptedAnswers)
        if (first == accepted)
            return true;
    return false;
}

} // namespace client
