// The XML backup that the Android app "SMS Backup & Restore" writes of a
// phone's messages: <smses> holding one <sms> element a message, its
// attributes address (the other party), date (milliseconds since the Unix
// epoch), type (1 for a received message) and body, and <mms> elements.
// It is read with no document type, no entities but XML's own and no
// external anything, so a file can't make the reader fetch or grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

struct BackupMessage {
    std::string sender;
    std::int64_t receivedMillis = 0;
    std::string text; // UTF-8
    std::size_t line = 0;
};

struct BackupProblem {
    std::size_t line = 0;
    std::string reason; // Polish
};

struct AndroidBackupRead {
    std::vector<BackupMessage> received; // type 1, in the file's order
    std::size_t otherSms = 0;            // sent, drafts, outbox, failed, queued
    std::size_t mms = 0;
    std::vector<BackupProblem> problems; // received messages that could not be read
    std::string error; // the file is not such a backup; a Polish reason naming the line
};

// Reads a backup file's bytes.
AndroidBackupRead readAndroidBackup(std::string_view bytes);

// What a reading that keeps no messages does with them: `message` takes
// each received one in the file's order, and `doneBefore` (when set) is told
// each offset before which the reader will read nothing again.
struct BackupReceiver {
    std::function<void(BackupMessage &&)> message;
    std::function<void(std::size_t)> doneBefore;
};

// Reads a backup file's bytes as readAndroidBackup does, handing each
// received message to `receiver` instead of keeping it: the result's
// `received` stays empty. An attribute's value longer than
// maxAttributeBytes is not decoded; its message is a problem.
AndroidBackupRead readAndroidBackup(std::string_view bytes, const BackupReceiver &receiver);

// Far more than any SMS text takes, even written as character references.
inline constexpr std::size_t maxAttributeBytes = std::size_t(1) << 20;

} // namespace server
