/*
 * Reads a folder of SMS files named in the manner of gammu-smsd and gives back whole messages with
 * sender, local time and text, plus a list of what could not be used. readGammuInbox drives it:
 * parseInboxFileName takes each name apart, files that share time, serial, sender and extension
 * are grouped and put in part order, and each part's bytes go to the decoder that its extension
 * calls for. Decoders return UTF-8 text or an error in Polish, and one failed part turns its whole
 * message into a problem.
 */
#include "server/gammu/gammu.hpp"

#include "server/oserror/oserror.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace server
{

namespace
{

// Refuses the empty text too, so a missing field in a file name does not pass for a number.
bool allDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither digits nor overflow: callers pass text that allDigits accepted, four digits at
// most.
int number(std::string_view digits)
{
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// Puts six bits in each continuation byte and the rest in the lead byte. For U+0142, 0x142 >> 6 is
// 5 and 0x142 & 0x3F is 2, which gives C5 82.
void appendUtf8(std::string &out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(const std::vector<char16_t> &units)
{
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        // A pair is joined, and ++i steps over its second half. D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00));
        } else {
            appendUtf8(out, high || low ? 0xFFFD : unit);
        }
    }
    return out;
}

// The bytes 01 42 make 0x0142 in big-endian order and 0x4201 otherwise. An odd last byte would be
// dropped, so callers make sure of an even length first.
std::vector<char16_t> utf16Units(std::string_view bytes, bool bigEndian)
{
    std::vector<char16_t> units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto first = static_cast<unsigned char>(bytes[i]);
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(bigEndian ? char16_t(first << 8 | second) : char16_t(second << 8 | first));
    }
    return units;
}

int hexNibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The result points into `text`, which must outlive it. '\r' goes from the end because
// std::getline leaves it there when lines end in CRLF.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

struct FileRead {
    std::string bytes;
    std::string error;
};

FileRead readWholeFile(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {{}, "nie można otworzyć: " + describeSystemError(errno)};
    std::ostringstream bytes;
    bytes << file.rdbuf();
    // Only the input stream is asked: copying an empty file sets failbit on `bytes`, and an empty
    // file is no error here.
    if (file.bad())
        return {{}, "błąd odczytu"};
    return {bytes.str(), {}};
}

// An 8-bit message has no text; it is kept as its bytes in hexadecimal.
std::string describeBinary(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "[wiadomość 8-bitowa: ";
    for (char c : bytes) {
        // Through unsigned char the index stays within 0 to 15 for bytes from 0x80 up as well:
        // 0xE5 gives "e5".
        text.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        text.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return text + "]";
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits tell the length: 0xC5 >> 5 is 6, so two bytes. A continuation
        // byte in this place, such as 0x82, matches no row and gives 0.
        std::size_t length = byte < 0x80         ? 1
                             : (byte >> 5) == 6  ? 2
                             : (byte >> 4) == 14 ? 3
                             : (byte >> 3) == 30 ? 4
                                                 : 0;
        // The length is held against the end first, so that text[i + k] stays inside the text when
        // a sequence is cut off.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2)
                return false;
        }
        i += length;
    }
    return true;
}

std::optional<InboxFileName> parseInboxFileName(std::string_view name)
{
    // IN20021130_021531_00_+45409000931640979_00.txt
    if (!name.starts_with("IN") || name.size() < 2 + 8 + 1 + 6 + 1)
        return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    InboxFileName parsed;
    parsed.extension = std::string(name.substr(dot + 1));
    if (parsed.extension != "txt" && parsed.extension != "bin" && parsed.extension != "smsbackup")
        return std::nullopt;
    std::string_view stem = name.substr(2, dot - 2);
    std::string_view date = stem.substr(0, 8), time = stem.substr(9, 6);
    if (!allDigits(date) || stem[8] != '_' || !allDigits(time) || stem.size() < 16 ||
        stem[15] != '_')
        return std::nullopt;
    std::string_view rest = stem.substr(16);
    // The serial ends at the first underscore and the part begins after the last, so a sender may
    // itself contain underscores. In the example above, rest is "00_+45409000931640979_00". A
    // single underscore leaves no room for a sender and is refused.
    std::size_t serialEnd = rest.find('_');
    std::size_t partStart = rest.rfind('_');
    if (serialEnd == std::string_view::npos || partStart == serialEnd)
        return std::nullopt;
    std::string_view serial = rest.substr(0, serialEnd);
    std::string_view part = rest.substr(partStart + 1);
    if (!allDigits(serial) || !allDigits(part) || part.size() > 4)
        return std::nullopt;
    parsed.serial = std::string(serial);
    parsed.sender = std::string(rest.substr(serialEnd + 1, partStart - serialEnd - 1));
    parsed.part = number(part);
    parsed.local = {number(date.substr(0, 4)), number(date.substr(4, 2)),
                    number(date.substr(6, 2)), number(time.substr(0, 2)),
                    number(time.substr(2, 2)), number(time.substr(4, 2))};
    // Digits cannot give a negative number, so the clock fields need only upper bounds. Second 60
    // lets a leap second through.
    const CivilSecond &t = parsed.local;
    if (parsed.sender.empty() || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
        t.hour > 23 || t.minute > 59 || t.second > 60)
        return std::nullopt;
    return parsed;
}

DecodedText decodeInboxText(std::string_view bytes)
{
    // The mark settles the byte order, so it is looked for before any guess from the content. It
    // is removed, or it would become the first character of the text.
    if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
        bool bigEndian = bytes[0] == '\xFE';
        bytes.remove_prefix(2);
        if (bytes.size() % 2 != 0)
            return {{}, "treść w UTF-16 ma nieparzystą liczbę bajtów"};
        return {utf16ToUtf8(utf16Units(bytes, bigEndian)), {}};
    }
    // This has to come before the UTF-8 check, which accepts a zero byte as plain ASCII.
    if (bytes.find('\0') != std::string_view::npos) {
        if (bytes.size() % 2 != 0)
            return {{}, "treść w UTF-16 ma nieparzystą liczbę bajtów"};
        // Without a byte order mark, the zero halves of ASCII letters tell it.
        bool bigEndian = bytes[0] == '\0';
        return {utf16ToUtf8(utf16Units(bytes, bigEndian)), {}};
    }
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    if (!isValidUtf8(bytes))
        return {{}, "treść nie jest tekstem UTF-8 ani UTF-16"};
    return {std::string(bytes), {}};
}

// Walks the lines and joins the numbered Text fields of [SMSBackup…] sections in the order they
// stand in the file. Each field is big-endian UTF-16 in hexadecimal: 01420061 is the bytes 01 42
// 00 61, which read "ła".
DecodedText decodeSmsBackup(std::string_view bytes)
{
    std::string text;
    bool inSection = false, sawSection = false;
    std::istringstream lines{std::string(bytes)};
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view content = trim(line);
        if (content.starts_with("[")) {
            // A header of any other section switches reading off until the next one that begins
            // with [SMSBackup.
            inSection = content.starts_with("[SMSBackup");
            sawSection = sawSection || inSection;
            continue;
        }
        if (!inSection || content.starts_with(";") || content.starts_with("#"))
            continue;
        std::size_t equals = content.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = trim(content.substr(0, equals));
        std::string_view value = trim(content.substr(equals + 1));
        if (key == "Coding" && value.starts_with("8bit"))
            return {{}, "wiadomość 8-bitowa, bez tekstu"};
        // Keys that go on after Text with anything but digits, or with nothing, are passed over.
        if (!key.starts_with("Text") || !allDigits(key.substr(4)))
            continue;
        // Four hexadecimal digits make one UTF-16 unit. An even length also keeps value[i + 1]
        // below in range.
        if (value.size() % 4 != 0)
            return {{},
                    "pole " + std::string(key) + " nie jest tekstem UTF-16 zapisanym szesnastkowo"};
        std::string raw;
        for (std::size_t i = 0; i < value.size(); i += 2) {
            int high = hexNibble(value[i]), low = hexNibble(value[i + 1]);
            if (high < 0 || low < 0)
                return {{},
                        "pole " + std::string(key) +
                            " nie jest tekstem UTF-16 zapisanym szesnastkowo"};
            raw.push_back(char(high << 4 | low));
        }
        text += utf16ToUtf8(utf16Units(raw, true));
    }
    // A section without Text fields is a message with empty text; only a file with no such section
    // is refused.
    if (!sawSection)
        return {{}, "brak sekcji [SMSBackup…]"};
    return {text, {}};
}

// A folder that cannot be opened ends the read with an error, while a file that cannot be used
// only adds a problem and the others are still read.
InboxReadResult readGammuInbox(const std::filesystem::path &folder)
{
    namespace fs = std::filesystem;
    InboxReadResult result;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return {{},
                {},
                "nie można odczytać katalogu " + folder.string() + ": " +
                    describeSystemError(error.value())};

    struct Part {
        int number;
        std::string file;
        InboxFileName name;
    };
    // Parts of one message share the time, serial and sender of their names.
    std::map<std::string, std::vector<Part>> messages;
    for (const fs::directory_entry &entry : entries) {
        std::string file = entry.path().filename().string();
        if (entry.is_directory(error))
            continue;
        std::optional<InboxFileName> name = parseInboxFileName(file);
        if (!name) {
            result.problems.push_back(
                {file, "nazwa nie jest nazwą wiadomości odebranej przez gammu-smsd"});
            continue;
        }
        // The first 18 characters are "IN", the date and the time with their underscores. With the
        // extension in the key, a .txt file and a .bin file never join into one message.
        std::string key = file.substr(0, 2 + 8 + 1 + 6 + 1) + name->serial + "_" + name->sender +
                          "." + name->extension;
        messages[key].push_back({name->part, file, *name});
    }
    // Each group has at least one part, so parts[0] exists. The map goes through its keys in
    // order, which puts messages in the order of the times in their names.
    for (auto &[key, parts] : messages) {
        // A directory is listed in no set order, so the parts must be sorted before their texts
        // are joined.
        std::sort(parts.begin(), parts.end(),
                  [](const Part &a, const Part &b) { return a.number < b.number; });
        InboxMessage message;
        message.sender = parts[0].name.sender;
        message.local = parts[0].name.local;
        std::string failure;
        for (const Part &part : parts) {
            message.source += (message.source.empty() ? "" : "+") + part.file;
            FileRead read = readWholeFile(folder / part.file);
            DecodedText decoded;
            if (!read.error.empty())
                decoded.error = read.error;
            else if (part.name.extension == "bin")
                decoded.text = describeBinary(read.bytes);
            else if (part.name.extension == "smsbackup")
                decoded = decodeSmsBackup(read.bytes);
            else
                decoded = decodeInboxText(read.bytes);
            // The first failure is the one reported, but the loop goes on, so that the message's
            // source names all its parts.
            if (!decoded.error.empty() && failure.empty())
                failure = decoded.error;
            message.text += decoded.text;
        }
        if (!failure.empty())
            result.problems.push_back({message.source, failure});
        else
            result.messages.push_back(std::move(message));
    }
    // Bad names were added in directory order and bad contents after them; sorting makes the list
    // the same on each run.
    std::sort(result.problems.begin(), result.problems.end(),
              [](const InboxProblem &a, const InboxProblem &b) { return a.file < b.file; });
    return result;
}

} // namespace server
