#include "server/sms/smstext.hpp"

#include "server/base/text.hpp"

#include <vector>

namespace server
{

namespace
{

constexpr std::size_t checksumDigits = 64;
// Up to 15 hex digits, so that the time always fits in 63 bits.
constexpr std::size_t maxTimeDigits = 15;
// 9999-12-31T23:59:59Z, the last second written with a four-digit year.
constexpr std::int64_t latestStatedTime = 253402300799;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char toLowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool isAlphanumericOrNonAscii(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

std::vector<std::string_view> splitWords(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isSpace(text[at]))
            ++at;
        std::size_t start = at;
        while (at < text.size() && !isSpace(text[at]))
            ++at;
        if (at > start)
            words.push_back(text.substr(start, at - start));
    }
    return words;
}

// True when `word` is the beginning of `lowercase`, as a message cut inside it ends.
bool beginsIgnoringCase(std::string_view lowercase, std::string_view word)
{
    return word.size() <= lowercase.size() &&
           equalsIgnoringCase(word, lowercase.substr(0, word.size()));
}

std::size_t hexPrefixLength(std::string_view word)
{
    std::size_t length = 0;
    while (length < word.size() && hexDigitValue(word[length]) >= 0)
        ++length;
    return length;
}

// The value of at most 15 hexadecimal digits, which always fits.
std::int64_t hexValue(std::string_view digits)
{
    std::int64_t value = 0;
    for (char c : digits)
        value = value * 16 + hexDigitValue(c);
    return value;
}

SmsTextReading withReading(SmsReading reading)
{
    SmsTextReading result;
    result.reading = reading;
    return result;
}

// Reads the word after "plik": the checksum, possibly followed by
// punctuation, with `isLastWord` telling whether the message ends there.
SmsTextReading readChecksumWord(std::string_view word, bool isLastWord, std::int64_t statedTime)
{
    std::size_t digits = hexPrefixLength(word);
    std::string_view rest = word.substr(digits);
    if (digits == 0)
        return withReading(SmsReading::notReport);
    SmsTextReading result;
    result.checksumLength = digits;
    // A letter right after the digits leaves unclear where the checksum ends.
    bool endsClearly = rest.empty() || !isAlphanumericOrNonAscii(rest[0]);
    if (endsClearly && digits == checksumDigits) {
        result.reading = SmsReading::report;
        result.statedTime = statedTime;
        for (char c : word.substr(0, digits))
            result.sha256.push_back(toLowerAscii(c));
        return result;
    }
    if (rest.empty() && isLastWord && digits < checksumDigits)
        result.reading = SmsReading::cutShort;
    else
        result.reading = SmsReading::wrongLength;
    return result;
}

} // namespace

SmsTextReading readSmsText(std::string_view text)
{
    std::vector<std::string_view> words = splitWords(text);
    if (words.empty() || !equalsIgnoringCase(words[0], "zglaszam"))
        return withReading(SmsReading::notReport);
    if (words.size() == 1)
        return withReading(SmsReading::cutShort);

    std::string_view time = words[1];
    if (time.size() > maxTimeDigits || hexPrefixLength(time) != time.size())
        return withReading(SmsReading::notReport);
    if (words.size() == 2)
        return withReading(SmsReading::cutShort);

    if (!equalsIgnoringCase(words[2], "plik")) {
        bool cutInsideWord = words.size() == 3 && beginsIgnoringCase("plik", words[2]);
        return withReading(cutInsideWord ? SmsReading::cutShort : SmsReading::notReport);
    }
    if (words.size() == 3)
        return withReading(SmsReading::cutShort);
    // The contestant's program writes the time it read from the clock; one
    // past the year 9999 is no such time, and could not be shown as a date.
    std::int64_t statedTime = hexValue(time);
    if (statedTime > latestStatedTime)
        return withReading(SmsReading::notReport);
    return readChecksumWord(words[3], words.size() == 4, statedTime);
}

std::string describeSmsReading(SmsReading reading, std::size_t checksumLength)
{
    switch (reading) {
    case SmsReading::report:
        return "Zgłoszenie";
    case SmsReading::cutShort:
        return "Urwana wiadomość";
    case SmsReading::wrongLength:
        // 64 digits read as a wrong length only when a letter follows them
        // with no space, as when two messages were glued together.
        if (checksumLength == checksumDigits)
            return "Suma kontrolna bez odstępu przed dalszym tekstem";
        return "Suma kontrolna o długości " + std::to_string(checksumLength) + " zamiast 64 znaków";
    case SmsReading::notReport:
        break;
    }
    return "Nie jest zgłoszeniem";
}

std::string storedSmsText(std::string_view text)
{
    if (text.ends_with('\n'))
        text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
    return std::string(text);
}

} // namespace server
