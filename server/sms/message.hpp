// An SMS message as the server keeps it, whichever way it arrived (a
// modem's inbox, a phone's export, and next a gateway's webhook): who sent
// it, when it was received, its text, and how that text reads.
#pragma once

#include "server/base/clock.hpp"
#include "server/sms/smstext.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace server
{

// The longest SMS text taken in, in UTF-8 bytes: a message joined from the
// most parts a phone sends (255, of 67 UTF-16 units each) fits with room
// to spare, while a source's field of many megabytes is no SMS.
inline constexpr std::size_t maxSmsTextBytes = 64 * 1024;

struct SmsMessage {
    std::string sender;
    UnixMicros received = 0; // the time the inbox or phone took it in
    std::string text;        // UTF-8
    std::string source;      // where it was read, such as an inbox file's name
    SmsReading reading = SmsReading::notReport;
    std::int64_t statedTime = 0; // a report's own time, as the contestant's program wrote it
    std::string sha256;          // a report's checksum, 64 lowercase hexadecimal digits
};

// Sets how `message`'s text reads: its reading and, for a report, the time
// it states and its checksum.
void classifySmsMessage(SmsMessage &message);

// The Polish phrase for how `message`'s text reads, as describeSmsReading
// words it.
std::string describeSmsMessage(const SmsMessage &message);

} // namespace server
