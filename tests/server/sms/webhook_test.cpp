// Webhook bodies of SMS Gateway for Android, written as the app's
// documentation shows them (docs/features/webhooks.md and the note on the
// sender field): the messages it forwards read into what import-sms stores,
// other events taken without a message, and bodies that are refused with
// the reason.

#include "server/sms/webhook.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace server;

namespace
{

// 64 hex digits, the length a report needs; the cases cut it with substr to get a text that ends
// too early.
const std::string checksum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An sms:received event of a version that sends `sender` (and the
// deprecated phoneNumber beside it).
std::string currentEvent(const std::string &message, const std::string &receivedAt)
{
    return "{\n"
           "  \"deviceId\": \"ffffffffceb0b1db0000018e937c815b\",\n"
           "  \"event\": \"sms:received\",\n"
           "  \"id\": \"Ey6ECgOkVVFjz3CL48B8C\",\n"
           "  \"payload\": {\n"
           "    \"messageId\": \"abc123\",\n"
           "    \"message\": " +
           message +
           ",\n"
           "    \"sender\": \"+48600100200\",\n"
           "    \"recipient\": null,\n"
           "    \"phoneNumber\": \"+48600100200\",\n"
           "    \"simNumber\": 1,\n"
           "    \"receivedAt\": " +
           receivedAt +
           "\n"
           "  },\n"
           "  \"webhookId\": \"LreFUt-Z3sSq0JufY9uWB\"\n"
           "}";
}

// The same of an older version, with phoneNumber alone, as compact as Gson
// writes it.
std::string olderEvent(const std::string &message, const std::string &sender)
{
    // The message and the sender are raw JSON here too, quotes included. The time is fixed:
    // 15:46:11 at +07:00 is 08:46:11 UTC, so cases built with this expect an offset of 25200
    // seconds.
    return "{\"deviceId\":\"ffffffffceb0b1db0000018e937c815b\",\"event\":\"sms:received\","
           "\"id\":\"Ey6ECgOkVVFjz3CL48B8C\",\"payload\":{\"message\":" +
           message + ",\"phoneNumber\":" + sender +
           ",\"simNumber\":null,\"receivedAt\":\"2024-06-22T15:46:11.000+07:00\"},"
           "\"webhookId\":\"LreFUt-Z3sSq0JufY9uWB\"}";
}

// In microseconds. The cases write this same moment as 15:46:11+07:00, 10:46:11+02:00 and
// 08:46:11Z, so a mistake in applying the offset shows as a different number.
constexpr UnixMicros at2024_06_22_08_46_11 = 1719045971000000; // UTC

TEST(WebhookBody, ReadsEachMessageAsImportSmsStoresIt)
{
    // 62 characters of "Pozdrawiam" make the report 160+ long: two parts joined.
    std::string signature;
    // The report alone is 23 characters of words and time plus 64 of checksum, 87 in all. Eight
    // times 11 characters add 88, which makes 175, more than the 160 that fit in a single SMS.
    for (int i = 0; i < 8; ++i)
        signature += " Pozdrawiam";
    struct Case {
        const char *what;
        std::string body;
        std::string text, sender;
        UnixMicros received;
        int offset;
        // Written out by hand, so that the loop can check the reading without relying on
        // readSmsText alone.
        SmsReading reading;
    } cases[] = {
        {"a report",
         currentEvent("\"Zglaszam 6676858b plik " + checksum + "\"",
                      "\"2024-06-22T15:46:11.000+07:00\""),
         "Zglaszam 6676858b plik " + checksum, "+48600100200", at2024_06_22_08_46_11, 25200,
         SmsReading::report},
        {"not a report",
         currentEvent("\"Android is always a sweet treat!\"", "\"2024-06-22T15:46:11.000+07:00\""),
         "Android is always a sweet treat!", "+48600100200", at2024_06_22_08_46_11, 25200,
         SmsReading::notReport},
        {"a long report of two parts",
         currentEvent("\"zglaszam 6676858b plik " + checksum + signature + "\"",
                      "\"2024-06-22T10:46:11.250+02:00\""),
         "zglaszam 6676858b plik " + checksum + signature, "+48600100200",
         at2024_06_22_08_46_11 + 250000, 7200, SmsReading::report},
        {"Polish letters, raw and escaped, after a line break",
         currentEvent("\"Zglaszam 6676858b plik " + checksum +
                          "\\nPozdrawiam, Łukasz Gęś \\u017C\\u00F3\\u0142w \\ud83d\\ude00\"",
                      "\"2024-06-22T08:46:11.000Z\""),
         "Zglaszam 6676858b plik " + checksum + "\nPozdrawiam, Łukasz Gęś żółw \xF0\x9F\x98\x80",
         "+48600100200", at2024_06_22_08_46_11, 0, SmsReading::report},
        {"an older version with phoneNumber",
         olderEvent("\"zglaszam 6676858b plik " + checksum.substr(0, 40) + "\"",
                    "\"+48600100201\""),
         "zglaszam 6676858b plik " + checksum.substr(0, 40), "+48600100201", at2024_06_22_08_46_11,
         25200, SmsReading::cutShort},
    };
    for (const Case &c : cases) {
        WebhookBody read = readWebhookBody(c.body);
        // The message fields are checked only for a body read as a received SMS. A failure ends
        // the whole test, not just this case, and prints the reader's reason.
        ASSERT_EQ(read.kind, WebhookBodyKind::smsReceived) << c.what << ": " << read.reason;
        EXPECT_EQ(read.reason, "") << c.what;
        EXPECT_EQ(read.eventId, "Ey6ECgOkVVFjz3CL48B8C") << c.what;
        EXPECT_EQ(read.eventName, "sms:received") << c.what;
        EXPECT_EQ(read.message.text, c.text) << c.what;
        EXPECT_EQ(read.message.sender, c.sender) << c.what;
        // The fraction has to survive: .250 in the two-part case adds 250000 microseconds.
        EXPECT_EQ(read.message.received, c.received) << c.what;
        // The offset is kept beside the UTC time, since the time alone no longer tells which zone
        // the phone wrote.
        EXPECT_EQ(read.message.receivedOffsetSeconds, c.offset) << c.what;
        // Classified by the same reading as import-sms's.
        SmsTextReading expected = readSmsText(c.text);
        EXPECT_EQ(read.message.reading.reading, c.reading) << c.what;
        // Together with the line above this ties three values: the reading from the webhook, the
        // one expected by hand and the one readSmsText gives. A change to the rules in one place
        // then can't pass unnoticed.
        EXPECT_EQ(read.message.reading.reading, expected.reading) << c.what;
        EXPECT_EQ(read.message.reading.statedTime, expected.statedTime) << c.what;
        EXPECT_EQ(read.message.reading.sha256, expected.sha256) << c.what;
    }
    WebhookBody report = readWebhookBody(cases[0].body);
    // The stated time comes from the hex digits in the text, not from receivedAt: 0x6676858b is
    // 1719043467, which is 2504 seconds before the phone received the message. Mixing up the two
    // would fail here.
    EXPECT_EQ(report.message.reading.statedTime, 0x6676858b);
    EXPECT_EQ(report.message.reading.sha256, checksum);
}

TEST(WebhookBody, TakesOtherEventsWithoutAMessage)
{
    // The payloads differ in shape and two of the bodies lack deviceId and webhookId, so an event
    // of another kind must be taken without asking for the fields of a received SMS.
    struct Case {
        std::string body, name;
    } cases[] = {
        {"{\"deviceId\":\"ffffffffceb0b1db0000018e937c815b\",\"event\":\"system:ping\","
         "\"id\":\"Ey6ECgOkVVFjz3CL48B8D\",\"payload\":{\"health\":{\"status\":\"healthy\"}},"
         "\"webhookId\":\"LreFUt-Z3sSq0JufY9uWB\"}",
         "system:ping"},
        {"{\"event\":\"sms:sent\",\"id\":\"Ey6ECgOkVVFjz3CL48B8E\",\"payload\":{\"messageId\":"
         "\"abc123\",\"phoneNumber\":\"+48600100200\",\"partsCount\":1,"
         "\"sentAt\":\"2024-06-22T15:46:11.000+07:00\"}}",
         "sms:sent"},
        // An MMS has no text to read as a report.
        {"{\"event\":\"mms:received\",\"id\":\"Ey6ECgOkVVFjz3CL48B8F\",\"payload\":{"
         "\"phoneNumber\":\"+48600100200\",\"size\":125684}}",
         "mms:received"},
    };
    for (const Case &c : cases) {
        WebhookBody read = readWebhookBody(c.body);
        // The kind has to differ from refused: these bodies are well formed and there is just
        // nothing in them to store.
        EXPECT_EQ(read.kind, WebhookBodyKind::otherEvent) << c.name << ": " << read.reason;
        EXPECT_EQ(read.eventName, c.name);
        // The ids differ from case to case in their last letter, so it is enough here that one was
        // read.
        EXPECT_FALSE(read.eventId.empty()) << c.name;
        EXPECT_EQ(read.message.text, "") << c.name;
    }
}

TEST(WebhookBody, RefusesWhatItCannotStoreAndSaysWhy)
{
    // The quotes are part of the value, because the builders paste it in as raw JSON.
    const std::string time = "\"2024-06-22T15:46:11.000+07:00\"";
    // Syntax errors are named by the byte, counted from 1, where the parser
    // stopped: the brace after a trailing comma, the byte after the event,
    // the byte after a high surrogate where its low half belongs.
    const std::string trailingComma =
        "{\"event\":\"sms:received\",\"id\":\"x\",\"payload\":{\"message\":\"a\",}}";
    // The first extra byte is the opening brace, second from the end. Counted from 1 it is byte
    // size - 1, the number its case expects.
    const std::string twoDocuments = currentEvent("\"a\"", time) + "{}";
    // A space follows the escape, so the high surrogate has no partner. The escape is six bytes
    // long: from its position counted from 0, adding 6 reaches the space and 1 more turns that
    // into a count from 1, hence the + 7 in the case.
    const std::string halfSurrogate = currentEvent("\"a \\ud83d b\"", time);
    // Gives the position and the body's full length. In the trailing comma case the comma is at
    // index 57, so the brace is byte 59 counted from 1, and the reason ends in "59 z 60".
    auto syntaxError = [](const std::string &body, std::size_t byte) {
        return "treść nie jest poprawnym dokumentem JSON: błąd w bajcie " + std::to_string(byte) +
               " z " + std::to_string(body.size());
    };
    // Most cases spoil one thing in an otherwise good event, and the reason names the field by its
    // path. Where two things are wrong the expected reason fixes the order: with no id and an
    // empty payload it is the id that is named. A body that ends too early, the empty one
    // included, has its own reason apart from syntax errors. Bytes that aren't UTF-8 are refused
    // for the body as a whole, without naming a field.
    struct Case {
        const char *what;
        std::string body, reason;
    } cases[] = {
        {"malformed JSON", trailingComma, syntaxError(trailingComma, trailingComma.find(",}") + 2)},
        {"a body cut short", currentEvent("\"a\"", time).substr(0, 100),
         "treść urywa się przed końcem dokumentu JSON"},
        {"something after the event", twoDocuments,
         syntaxError(twoDocuments, twoDocuments.size() - 1)},
        {"a number where a string belongs", currentEvent("48600100200", time),
         "pole payload.message jest liczbą, a powinno być napisem"},
        {"an older sender as a number", olderEvent("\"a\"", "48600100201"),
         "pole payload.phoneNumber jest liczbą, a powinno być napisem"},
        {"a time in milliseconds", currentEvent("\"a\"", "1719045971000"),
         "pole payload.receivedAt jest liczbą, a powinno być napisem"},
        {"invalid UTF-8 in the text", currentEvent("\"Za\xBF\xF3\xB3\xE6\"", time),
         "treść nie jest tekstem UTF-8"},
        {"half a surrogate pair", halfSurrogate,
         syntaxError(halfSurrogate, halfSurrogate.find("\\ud83d") + 7)},
        {"NUL in the text", currentEvent("\"a\\u0000b\"", time),
         "pole payload.message zawiera znak NUL, którego nie da się pokazać"},
        {"receivedAt without an offset", currentEvent("\"a\"", "\"2024-06-22T15:46:11.000\""),
         "czas payload.receivedAt „2024-06-22T15:46:11.000” nie jest czasem ISO 8601 z "
         "przesunięciem, np. 2024-06-22T15:46:11.000+02:00"},
        {"receivedAt as words", currentEvent("\"a\"", "\"22 cze 2024 15:46\""),
         "czas payload.receivedAt „22 cze 2024 15:46” nie jest czasem ISO 8601 z "
         "przesunięciem, np. 2024-06-22T15:46:11.000+02:00"},
        {"a phone clock in 1980", currentEvent("\"a\"", "\"1980-01-06T00:00:00.000Z\""),
         "czas „1980-01-06T00:00:00.000Z” ma rok spoza lat 2000–2099"},
        {"no text",
         "{\"event\":\"sms:received\",\"id\":\"x\",\"payload\":{\"phoneNumber\":\"1\","
         "\"receivedAt\":" +
             time + "}}",
         "brak pola payload.message"},
        {"no sender",
         "{\"event\":\"sms:received\",\"id\":\"x\",\"payload\":{\"message\":\"a\","
         "\"receivedAt\":" +
             time + "}}",
         "brak pola payload.phoneNumber"},
        {"an empty sender", olderEvent("\"a\"", "\"\""), "brak nadawcy"},
        {"no payload", "{\"event\":\"sms:received\",\"id\":\"x\"}", "brak pola payload"},
        {"a payload as a string", "{\"event\":\"sms:received\",\"id\":\"x\",\"payload\":\"a\"}",
         "pole payload jest napisem, a powinno być obiektem"},
        {"no event id", "{\"event\":\"sms:received\",\"payload\":{}}", "brak pola id"},
        {"an empty event id", "{\"event\":\"sms:received\",\"id\":\"\",\"payload\":{}}",
         "pole id jest puste"},
        {"no event name", "{\"id\":\"x\"}", "brak pola event"},
        {"an event name as null", "{\"event\":null,\"id\":\"x\"}",
         "pole event jest null, a powinno być napisem"},
        {"an array", "[{\"event\":\"sms:received\"}]",
         "dokument JSON jest tablicą, a powinien być obiektem zdarzenia"},
        {"nothing", "", "treść urywa się przed końcem dokumentu JSON"},
    };
    for (const Case &c : cases) {
        WebhookBody read = readWebhookBody(c.body);
        EXPECT_EQ(read.kind, WebhookBodyKind::refused) << c.what;
        // Compared in full, so a change of wording, of the order of checks or of the byte count
        // shows up here.
        EXPECT_EQ(read.reason, c.reason) << c.what;
    }
}

TEST(WebhookBody, NamesTheSourceByTheEvent)
{
    // The event's id is put into the source unchanged, so a stored message can be traced back to
    // its event.
    EXPECT_EQ(webhookSource("Ey6ECgOkVVFjz3CL48B8C"), "webhook, zdarzenie Ey6ECgOkVVFjz3CL48B8C");
}

} // namespace
