// libFuzzer target for what import-sms reads from outside: anyone can text
// the report number, and the inbox files and phone exports carry their
// bytes. The input is taken as an SMS text, a CSV file (as CSV, and as the
// import reads a phone's export, times and all), a time from such a file, an
// inbox file's content in each format, an inbox file's name, a phone's XML
// backup and text shown on the terminal. Whatever the bytes, a report has a
// 64-digit lowercase checksum, decoded text is valid UTF-8, CSV that was read
// writes back to the same records, a time that was read writes back to the
// same local time, the messages of an export have a sender and a time within
// the years messages may have, and text made safe for the terminal is valid
// UTF-8 with no control left in it.

#include "fuzz_check.hpp"
#include "server/base/csv.hpp"
#include "server/sms/androidbackup.hpp"
#include "server/sms/gammu.hpp"
#include "server/sms/smstext.hpp"
#include "server/sms/sources.hpp"
#include "server/sms/zone.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace server;

namespace
{

void checkSmsText(std::string_view text)
{
    SmsTextReading reading = readSmsText(text);
    if (reading.reading == SmsReading::report) {
        FUZZ_CHECK(reading.sha256.size() == 64);
        FUZZ_CHECK(std::all_of(reading.sha256.begin(), reading.sha256.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }));
        FUZZ_CHECK(reading.statedTime >= 0);
    } else {
        FUZZ_CHECK(reading.sha256.empty());
    }
}

void checkCsv(std::string_view text)
{
    CsvParseResult parsed = parseCsv(text);
    if (!parsed.error.empty()) {
        FUZZ_CHECK(parsed.records.empty());
        return;
    }
    // Written after a byte order mark, which the reader skips, so that a
    // first field that itself begins with one reads back whole.
    std::string written = "\xEF\xBB\xBF";
    for (const CsvRecord &record : parsed.records)
        written += formatCsvRecord(record.fields);
    CsvParseResult again = parseCsv(written);
    FUZZ_CHECK(again.error.empty());
    FUZZ_CHECK(again.records.size() == parsed.records.size());
    // A written cell that begins with a single quote had one added for the
    // spreadsheets: dropping it gives the field back.
    for (std::size_t i = 0; i < parsed.records.size(); ++i) {
        std::vector<std::string> raw = again.records[i].fields;
        for (std::string &field : raw)
            if (!field.empty() && field.front() == '\'')
                field.erase(0, 1);
        FUZZ_CHECK(raw == parsed.records[i].fields);
    }
}

void checkReceivedAt(std::string_view text)
{
    std::optional<ZonedMicros> received = parseZonedMicros(text);
    if (!received)
        return;
    int offset = received->utcOffsetSeconds;
    FUZZ_CHECK(offset > -86'400 && offset < 86'400);
    std::string written = formatIsoInOffset(received->time, offset);
    FUZZ_CHECK(written.substr(0, 19) == text.substr(0, 19));
}

void checkCsvSource(std::string_view bytes)
{
    SourceRead read = readCsvText(bytes, "telefon.csv");
    if (!read.error.empty()) {
        FUZZ_CHECK(read.messages.empty() && read.problems.empty());
        return;
    }
    for (const SourceMessage &taken : read.messages) {
        const SmsMessage &message = taken.message;
        FUZZ_CHECK(!message.sender.empty());
        FUZZ_CHECK(isValidUtf8(message.sender) && isValidUtf8(message.text));
        // The year is checked in UTC, as the time is stored.
        int year = civilFromSeconds(message.received / 1'000'000).year;
        FUZZ_CHECK(year >= minMessageYear && year <= maxMessageYear);
    }
}

void checkInboxFile(std::string_view bytes)
{
    for (DecodedText decoded : {decodeInboxText(bytes), decodeSmsBackup(bytes)}) {
        if (decoded.error.empty())
            FUZZ_CHECK(isValidUtf8(decoded.text));
    }
    // What is taken for the detail format has the section it is read from.
    if (looksLikeSmsBackup(bytes))
        FUZZ_CHECK(decodeSmsBackup(bytes).error != "brak sekcji [SMSBackup…]");
    isFullMessagePart(bytes);
    if (std::optional<InboxFileName> name = parseInboxFileName(bytes)) {
        FUZZ_CHECK(!name->sender.empty());
        FUZZ_CHECK(name->local.month >= 1 && name->local.month <= 12);
        FUZZ_CHECK(name->local.hour >= 0 && name->local.hour <= 23);
    }
}

void checkAndroidBackup(std::string_view bytes)
{
    AndroidBackupRead read = readAndroidBackup(bytes);
    if (!read.error.empty()) {
        FUZZ_CHECK(read.received.empty() && read.problems.empty());
        return;
    }
    for (const BackupMessage &message : read.received) {
        FUZZ_CHECK(isValidUtf8(message.text) && isValidUtf8(message.sender));
        FUZZ_CHECK(message.receivedMillis >= 0);
        FUZZ_CHECK(message.line >= 1);
    }
}

void checkTerminalText(std::string_view text)
{
    std::string shown = terminalSafe(text);
    FUZZ_CHECK(isValidUtf8(shown));
    for (std::size_t at = 0; at < shown.size(); ++at) {
        auto byte = static_cast<unsigned char>(shown[at]);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
        // C1 controls (U+0080-U+009F) and the bidirectional controls.
        std::string_view rest = std::string_view(shown).substr(at);
        FUZZ_CHECK(
            !(byte == 0xC2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) < 0xA0));
        FUZZ_CHECK(!rest.starts_with("\xE2\x80\xAA") && !rest.starts_with("\xE2\x80\xAB") &&
                   !rest.starts_with("\xE2\x80\xAC") && !rest.starts_with("\xE2\x80\xAD") &&
                   !rest.starts_with("\xE2\x80\xAE") && !rest.starts_with("\xE2\x81\xA6") &&
                   !rest.starts_with("\xE2\x81\xA7") && !rest.starts_with("\xE2\x81\xA8") &&
                   !rest.starts_with("\xE2\x81\xA9"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    checkSmsText(input);
    checkCsv(input);
    checkCsvSource(input);
    checkReceivedAt(input);
    checkInboxFile(input);
    checkAndroidBackup(input);
    checkTerminalText(input);
    return 0;
}
