// The inbox folder of gammu-smsd's files backend: one file a received
// message part, named IN<YYYYMMDD>_<HHMMSS>_<serial>_<sender>_<part>.<ext>,
// the time being the machine's local time with no zone. A .txt file holds
// the text as the daemon's InboxFormat says: "unicode" (UTF-16 with a byte
// order mark, the default) or "standard" (the system's charset, UTF-8 on
// Debian); "detail" writes every part into one .txt file in the SMS backup
// format (older versions named it .smsbackup); 8-bit messages are written
// raw as .bin.
#pragma once

#include "server/base/text.hpp"
#include "server/sms/zone.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

struct InboxFileName {
    CivilSecond local; // when the message was received, local time, no zone
    std::string serial;
    std::string sender;
    int part = 0;
    std::string extension; // "txt", "bin" or "smsbackup"
};

// Reads an inbox file's name; nothing when it is not one.
std::optional<InboxFileName> parseInboxFileName(std::string_view name);

struct DecodedText {
    std::string text;  // UTF-8
    std::string error; // a Polish reason; empty when decoded
};

// A .txt file's content: UTF-16 when it starts with a byte order mark (or,
// lacking one, holds the zero bytes of UTF-16), else UTF-8. The zero units
// the daemon pads its UTF-16 files with are dropped.
DecodedText decodeInboxText(std::string_view bytes);

// True when `bytes` are in the SMS backup format: comments and blank lines,
// then an [SMSBackup…] section. The daemon's "detail" InboxFormat writes
// its .txt files so.
bool looksLikeSmsBackup(std::string_view bytes);

// True when `text` fills a part of a concatenated message, as every part
// but the last is filled: 146 to 153 GSM 7-bit septets, or 65 to 67 UCS-2
// units.
bool isFullMessagePart(std::string_view text);

// The largest inbox file read: a message of 255 parts in the detail format
// is about 200 kB.
inline constexpr std::size_t maxInboxFileSize = 1 << 20;

// A .smsbackup file's message text: the TextNN values of every
// [SMSBackupNNN] section in order, each hex-encoded UTF-16 big-endian.
DecodedText decodeSmsBackup(std::string_view bytes);

struct InboxMessage {
    std::string sender;
    CivilSecond local;
    std::string text;
    std::string source; // the file's name; the parts' names joined by "+"
    std::string note;   // said beside it: a part file taken as a message of its own
};

struct InboxProblem {
    std::string file;
    std::string reason; // Polish
};

struct InboxReadResult {
    std::vector<InboxMessage> messages; // in the order of their file names
    std::vector<InboxProblem> problems; // files that could not be read as messages
    std::string error;                  // the folder itself could not be read
};

// Reads every message in `folder` (not its subfolders), joining the parts
// of a message written as separate files. Only regular files are read, never
// through a link; every other entry, and a file that can't be read or
// decoded, is listed with the reason.
InboxReadResult readGammuInbox(const std::filesystem::path &folder);

} // namespace server
