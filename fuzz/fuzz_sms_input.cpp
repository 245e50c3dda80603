// libFuzzer target for what import-sms reads from outside: anyone can text
// the report number, and the inbox files and phone exports carry their
// bytes. The input is taken as an SMS text, a CSV file, an inbox file's
// content in each format and an inbox file's name. Whatever the bytes, a
// report has a 64-digit lowercase checksum, decoded text is valid UTF-8,
// and CSV that was read writes back to the same records.

#include "fuzz_check.hpp"
#include "server/csv/csv.hpp"
#include "server/gammu/gammu.hpp"
#include "server/smstext/smstext.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    for (std::size_t i = 0; i < parsed.records.size(); ++i)
        FUZZ_CHECK(again.records[i].fields == parsed.records[i].fields);
}

void checkInboxFile(std::string_view bytes)
{
    for (DecodedText decoded : {decodeInboxText(bytes), decodeSmsBackup(bytes)}) {
        if (decoded.error.empty())
            FUZZ_CHECK(isValidUtf8(decoded.text));
    }
    if (std::optional<InboxFileName> name = parseInboxFileName(bytes)) {
        FUZZ_CHECK(!name->sender.empty());
        FUZZ_CHECK(name->local.month >= 1 && name->local.month <= 12);
        FUZZ_CHECK(name->local.hour >= 0 && name->local.hour <= 23);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    checkSmsText(input);
    checkCsv(input);
    checkInboxFile(input);
    return 0;
}
