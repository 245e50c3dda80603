#include "server/sms/gammu.hpp"

#include "server/base/file.hpp"
#include "server/base/oserror.hpp"
#include "server/base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server
{

namespace
{

bool allDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits)
{
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(const std::vector<char16_t> &units)
{
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00));
        } else {
            appendUtf8(out, high || low ? 0xFFFD : unit);
        }
    }
    return out;
}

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

// The daemon's "unicode" files end in zero units: it writes as many units
// as the text has bytes in UTF-8, so every non-ASCII letter adds padding.
std::vector<char16_t> withoutPadding(std::vector<char16_t> units)
{
    while (!units.empty() && units.back() == 0)
        units.pop_back();
    return units;
}

// A line of a backup file without its blanks and the CR of a CRLF ending.
std::string_view lineContent(std::string_view line)
{
    return trimmed(line, "\r");
}

// An 8-bit message has no text; it is kept as its bytes in hexadecimal.
std::string describeBinary(std::string_view bytes)
{
    return "[wiadomość 8-bitowa: " + hexDigits(bytes) + "]";
}

} // namespace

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
    if (stem.size() < 16)
        return std::nullopt;
    std::string_view date = stem.substr(0, 8), time = stem.substr(9, 6);
    if (!allDigits(date) || stem[8] != '_' || !allDigits(time) || stem[15] != '_')
        return std::nullopt;
    std::string_view rest = stem.substr(16);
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
    const CivilSecond &t = parsed.local;
    if (parsed.sender.empty() || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
        t.hour > 23 || t.minute > 59 || t.second > 60)
        return std::nullopt;
    return parsed;
}

DecodedText decodeInboxText(std::string_view bytes)
{
    if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
        bool bigEndian = bytes[0] == '\xFE';
        bytes.remove_prefix(2);
        if (bytes.size() % 2 != 0)
            return {{}, "treść w UTF-16 ma nieparzystą liczbę bajtów"};
        return {utf16ToUtf8(withoutPadding(utf16Units(bytes, bigEndian))), {}};
    }
    if (bytes.find('\0') != std::string_view::npos) {
        if (bytes.size() % 2 != 0)
            return {{}, "treść w UTF-16 ma nieparzystą liczbę bajtów"};
        // Without a byte order mark, the zero halves of ASCII letters tell it.
        bool bigEndian = bytes[0] == '\0';
        return {utf16ToUtf8(withoutPadding(utf16Units(bytes, bigEndian))), {}};
    }
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    if (!isValidUtf8(bytes))
        return {{}, "treść nie jest tekstem UTF-8 ani UTF-16"};
    return {std::string(bytes), {}};
}

bool looksLikeSmsBackup(std::string_view bytes)
{
    // Only comments and blank lines come before the first section.
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        std::string_view line =
            lineContent(bytes.substr(at, end == std::string_view::npos ? end : end - at));
        if (line.starts_with("[SMSBackup"))
            return true;
        if (!line.empty() && !line.starts_with(";") && !line.starts_with("#"))
            return false;
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return false;
}

DecodedText decodeSmsBackup(std::string_view bytes)
{
    std::string text;
    bool inSection = false, sawSection = false;
    std::istringstream lines{std::string(bytes)};
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view content = lineContent(line);
        if (content.starts_with("[")) {
            inSection = content.starts_with("[SMSBackup");
            sawSection = sawSection || inSection;
            continue;
        }
        if (!inSection || content.starts_with(";") || content.starts_with("#"))
            continue;
        std::size_t equals = content.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = lineContent(content.substr(0, equals));
        std::string_view value = lineContent(content.substr(equals + 1));
        if (key == "Coding" && value.starts_with("8bit"))
            return {{}, "wiadomość 8-bitowa, bez tekstu"};
        if (!key.starts_with("Text") || !allDigits(key.substr(4)))
            continue;
        if (value.size() % 4 != 0)
            return {{},
                    "pole " + std::string(key) + " nie jest tekstem UTF-16 zapisanym szesnastkowo"};
        std::string raw;
        for (std::size_t i = 0; i < value.size(); i += 2) {
            int high = hexDigitValue(value[i]), low = hexDigitValue(value[i + 1]);
            if (high < 0 || low < 0)
                return {{},
                        "pole " + std::string(key) +
                            " nie jest tekstem UTF-16 zapisanym szesnastkowo"};
            raw.push_back(char(high << 4 | low));
        }
        text += utf16ToUtf8(utf16Units(raw, true));
    }
    if (!sawSection)
        return {{}, "brak sekcji [SMSBackup…]"};
    return {text, {}};
}

namespace
{

// An inbox file that was read, before its parts are joined into messages.
struct InboxFile {
    std::string file;
    InboxFileName name;
    DecodedText decoded;
};

// A date that never was (31 February), or a year no message can carry.
std::string checkFileNameTime(const CivilSecond &t)
{
    using namespace std::chrono;
    year_month_day date{year(t.year), month(unsigned(t.month)), day(unsigned(t.day))};
    std::string shown = formatCivil(t, ' ');
    if (!date.ok() || t.second > 59)
        return "czas z nazwy pliku, " + shown + ", nie istnieje w kalendarzu";
    if (t.year < minMessageYear || t.year > maxMessageYear)
        return "czas z nazwy pliku, " + shown + ", ma rok spoza lat " +
               std::to_string(minMessageYear) + "–" + std::to_string(maxMessageYear);
    return {};
}

DecodedText decodeInboxFile(const InboxFileName &name, std::string_view bytes)
{
    DecodedText decoded;
    if (name.extension == "bin")
        decoded.text = describeBinary(bytes);
    else if (name.extension == "smsbackup" || looksLikeSmsBackup(bytes))
        decoded = decodeSmsBackup(bytes);
    else
        decoded = decodeInboxText(bytes);
    if (decoded.error.empty() && decoded.text.find('\0') != std::string::npos)
        return {{}, "treść zawiera znak NUL, którego nie da się pokazać"};
    return decoded;
}

// Joins into messages the part files that gammu-smsd wrote for one: it
// picks the serial for part 00 (the first not taken in that second) and
// writes the later parts with the same serial and each part's own time,
// which may be a second or more later. A part is joined only to the part
// before it, from the same sender, with the same serial and extension,
// written within the daemon's default wait for parts (MultipartTimeout,
// 600 s), when that part is full as a part of a longer message is. Any
// other part file is a message of its own: two whole messages are never
// glued together.
void joinParts(const std::vector<InboxFile> &files, InboxReadResult &result)
{
    constexpr std::int64_t multipartWindowSeconds = 600;
    std::vector<const InboxFile *> ordered;
    for (const InboxFile &file : files)
        ordered.push_back(&file);
    std::sort(ordered.begin(), ordered.end(), [](const InboxFile *a, const InboxFile *b) {
        std::int64_t at = secondsFromCivil(a->name.local), bt = secondsFromCivil(b->name.local);
        if (at != bt)
            return at < bt;
        return a->name.part != b->name.part ? a->name.part < b->name.part : a->file < b->file;
    });
    struct Joined {
        std::vector<const InboxFile *> parts;
        std::int64_t start = 0;
        std::string note;
    };
    std::vector<Joined> messages;
    for (const InboxFile *file : ordered) {
        std::int64_t at = secondsFromCivil(file->name.local);
        Joined *into = nullptr;
        if (file->name.part > 0) {
            // Messages start in time order: those before the window end the search.
            for (auto m = messages.rbegin();
                 m != messages.rend() && !into && at - m->start <= multipartWindowSeconds; ++m) {
                const InboxFile *last = m->parts.back();
                bool named = last->name.sender == file->name.sender &&
                             last->name.serial == file->name.serial &&
                             last->name.extension == file->name.extension &&
                             last->name.part + 1 == file->name.part &&
                             m->parts.front()->name.part == 0;
                bool inTime = at >= m->start;
                bool full = file->name.extension == "bin" || !last->decoded.error.empty() ||
                            isFullMessagePart(last->decoded.text);
                if (named && inTime && full)
                    into = &*m;
            }
        }
        if (into) {
            into->parts.push_back(file);
            continue;
        }
        Joined joined{{file}, at, {}};
        if (file->name.part > 0)
            joined.note = "część " + std::to_string(file->name.part) +
                          " nie pasuje do żadnej wcześniejszej; wczytana jako osobna wiadomość";
        messages.push_back(std::move(joined));
    }
    for (const Joined &joined : messages) {
        InboxMessage message;
        message.sender = joined.parts[0]->name.sender;
        message.local = joined.parts[0]->name.local;
        message.note = joined.note;
        std::string failure;
        for (const InboxFile *part : joined.parts) {
            message.source += (message.source.empty() ? "" : "+") + part->file;
            message.text += part->decoded.text;
            if (failure.empty())
                failure = part->decoded.error;
        }
        if (!failure.empty())
            result.problems.push_back({message.source, failure});
        else
            result.messages.push_back(std::move(message));
    }
}

} // namespace

bool isFullMessagePart(std::string_view text)
{
    // A concatenated message fills every part but the last: 153 GSM 7-bit
    // septets (146 to 152 with national language shift headers, or when the
    // phone would not split an escape), or 67 UCS-2 units (65 or 66 with a
    // 16-bit reference, or when a surrogate pair would be split).
    static const std::u32string_view basic =
        U"@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
        U"¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà";
    static const std::u32string_view extended = U"\f^{}\\[~]|€";
    std::size_t septets = 0, units = 0;
    bool gsm = true;
    for (std::size_t at = 0; at < text.size();) {
        auto first = static_cast<unsigned char>(text[at]);
        std::size_t length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? first : first & (0x7F >> length);
        for (std::size_t k = 1; k < length && at + k < text.size(); ++k)
            code = code << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3F);
        at += length;
        units += code >= 0x10000 ? 2 : 1;
        if (basic.find(code) != std::u32string_view::npos)
            septets += 1;
        else if (extended.find(code) != std::u32string_view::npos)
            septets += 2;
        else
            gsm = false;
    }
    return (units >= 65 && units <= 67) || (gsm && septets >= 146 && septets <= 153);
}

InboxReadResult readGammuInbox(const std::filesystem::path &folder)
{
    InboxReadResult result;
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return {{},
                {},
                "nie można odczytać katalogu " + folder.string() + ": " +
                    describeSystemError(errno)};
    DIR *listing = ::fdopendir(folderFd);
    if (!listing) {
        int error = errno;
        ::close(folderFd);
        return {{},
                {},
                "nie można odczytać katalogu " + folder.string() + ": " +
                    describeSystemError(error)};
    }
    std::vector<InboxFile> files;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                result.error = "nie można odczytać katalogu " + folder.string() + ": " +
                               describeSystemError(errno);
            break;
        }
        std::string file = entry->d_name;
        if (file == "." || file == "..")
            continue;
        struct stat status = {};
        if (::fstatat(folderFd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(status.st_mode))
            continue; // the daemon writes no folders; an archive folder is the organizer's
        std::optional<InboxFileName> name = parseInboxFileName(file);
        if (name && !isValidUtf8(file)) {
            // The sender and the file's name are stored and shown as they are.
            result.problems.push_back({file, "nazwa pliku nie jest tekstem UTF-8"});
            continue;
        }
        if (!name) {
            result.problems.push_back(
                {file, "nazwa nie jest nazwą wiadomości odebranej przez gammu-smsd"});
            continue;
        }
        if (std::string reason = checkFileNameTime(name->local); !reason.empty()) {
            result.problems.push_back({file, reason});
            continue;
        }
        WholeFile read = readWholeFile(folderFd, file, maxInboxFileSize, false);
        if (read.failure != ReadFailure::none) {
            result.problems.push_back({file, describeReadFailure(read, maxInboxFileSize)});
            continue;
        }
        files.push_back({file, *name, decodeInboxFile(*name, read.bytes)});
    }
    ::closedir(listing);
    if (!result.error.empty())
        return {{}, {}, result.error};
    joinParts(files, result);
    std::sort(result.messages.begin(), result.messages.end(),
              [](const InboxMessage &a, const InboxMessage &b) { return a.source < b.source; });
    std::sort(result.problems.begin(), result.problems.end(),
              [](const InboxProblem &a, const InboxProblem &b) { return a.file < b.file; });
    return result;
}

} // namespace server
