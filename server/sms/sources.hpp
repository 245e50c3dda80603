// Reading SMS messages from where they were kept: gammu-smsd's inbox folder,
// a CSV file exported from a phone (received_at, sender, text), and a
// phone's backup by the Android app SMS Backup & Restore. Every reader gives
// the same shape: the messages it could read, each with the offset its time
// is shown in, and the parts of the source it could not read, each with
// where and why; a source that can't be read at all gives only an error.
// The two file readers hand their messages on one by one instead, so that
// a file of any size is read in the same small memory.
#pragma once

#include "server/base/clock.hpp"
#include "server/sms/message.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

// A message read from a source, with the offset its time is shown in.
struct SourceMessage {
    SmsMessage message; // not classified yet
    int shownOffsetSeconds = 0;
    std::string note; // said beside it, such as an ambiguous local time
};

struct SourceProblem {
    std::string where; // a file's name, or a file's name and line
    std::string reason;
};

struct SourceRead {
    std::string heading; // what was read, and how, when there is more to say
    std::vector<SourceMessage> messages;
    std::vector<SourceProblem> problems; // parts of the source that could not be read
    std::string error;                   // the source could not be read at all
};

// The inbox `folder` of gammu-smsd, the times in its files' names read in
// the time zone `zone` (checked before).
SourceRead readInboxSource(const std::string &folder, const std::string &zone);

// Takes each message a streaming reader reads, in the source's order.
using SourceMessageTaker = std::function<void(SourceMessage &&)>;

// The CSV file at `path`, its messages handed to `take` one by one as the
// file is read: memory does not grow with the file (the result's
// `messages` stay empty). A text over maxSmsTextBytes is a problem of its
// row.
SourceRead readCsvSource(const std::string &path, const SourceMessageTaker &take);

// A CSV file's `bytes`, as read from `path`.
SourceRead readCsvText(std::string_view bytes, const std::string &path);

// The received messages of the phone backup at `path`, handed to `take`
// as readCsvSource hands them; their times are in UTC (milliseconds since
// the epoch).
SourceRead readAndroidBackupSource(const std::string &path, const SourceMessageTaker &take);

// A phone backup's `bytes`, as read from `path`.
SourceRead readAndroidBackupText(std::string_view bytes, const std::string &path);

// Why the time `text`, which is `received`, can't be a message's time;
// empty when it can. The year that counts is the UTC one, as stored:
// "2099-12-31T23:00:00-12:00" is in 2100.
std::string checkMessageYear(std::string_view text, UnixMicros received);

} // namespace server
