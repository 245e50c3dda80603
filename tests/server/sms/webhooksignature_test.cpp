// The webhook's signature, against signatures the openssl command makes
// (`openssl dgst -sha256 -hmac KEY` over the body followed by X-Timestamp, as
// the app's documentation says it signs): the phone's calls pass, forged,
// altered, replayed and stale ones don't; and the key file, which only the
// service may read.

#include "server/sms/webhooksignature.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace server;

namespace
{

// The payload the app's documentation shows.
const std::string body =
    "{\"deviceId\":\"ffffffffceb0b1db0000018e937c815b\",\"event\":\"sms:received\","
    "\"id\":\"Ey6ECgOkVVFjz3CL48B8C\",\"payload\":{\"messageId\":\"abc123\","
    "\"message\":\"Android is always a sweet treat!\",\"phoneNumber\":\"6505551212\","
    "\"simNumber\":1,\"receivedAt\":\"2024-06-22T15:46:11.000+07:00\"},"
    "\"webhookId\":\"LreFUt-Z3sSq0JufY9uWB\"}";
// Twelve ASCII characters, on which the byte 13 in the key file cases rests. It goes into a shell
// command between single quotes, so it must not contain one.
const std::string key = "g7Yc1-tKq0pZ";
constexpr std::int64_t nowSeconds = 1719045975; // four seconds after the message
constexpr UnixMicros now = nowSeconds * 1'000'000 + 500'000;

// Hex HMAC-SHA256 of `message` under `hmacKey`, by the openssl command.
std::string opensslHmac(const std::string &hmacKey, const std::string &message)
{
    TempFolder temp("zglos-webhooksignature-test");
    std::filesystem::path file = temp.path() / "signed";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it. Binary mode keeps the bytes as they are signed.
    std::ofstream(file, std::ios::binary) << message;
    // The -r option puts the digest first on the line, so it can be cut off by length. The key is
    // quoted for the shell and the path isn't, so the temporary folder's path has to be free of
    // spaces.
    std::string command = "openssl dgst -sha256 -hmac '" + hmacKey + "' -r " + file.string();
    FILE *pipe = ::popen(command.c_str(), "r");
    // The text returned is shorter than 64 characters, so the caller's length check catches it.
    if (pipe == nullptr)
        return "popen failed";
    std::array<char, 256> output{};
    // Reads until the command closes its output or the buffer is full but for one byte, so one
    // call is enough for the digest at the start.
    std::size_t length = std::fread(output.data(), 1, output.size() - 1, pipe);
    ::pclose(pipe);
    // "<64 hex digits> *<file>"
    return std::string(output.data(), std::min<std::size_t>(length, 64));
}

TEST(WebhookSignature, TakesOnlyTheBodySignedWithItsTimestampLately)
{
    const std::string stamp = std::to_string(nowSeconds);
    // The timestamp follows the body directly, with no separator, and both are covered by one
    // signature.
    const std::string signature = opensslHmac(key, body + stamp);
    // If openssl is absent or fails, the test ends here with its output instead of failing in case
    // after case.
    ASSERT_EQ(signature.size(), 64u) << signature;
    // A signature made for this timestamp is sent along with the current one below: the time would
    // be accepted, but it isn't the time that was signed.
    const std::string earlier = std::to_string(nowSeconds - 100);
    const std::string fiveMinutesAhead = std::to_string(nowSeconds + 300);
    const std::string sixMinutesAhead = std::to_string(nowSeconds + 360);
    const std::string sixMinutesBehind = std::to_string(nowSeconds - 360);
    std::string altered = body;
    // Both words have five characters, so the body keeps its length and differs in content alone.
    altered.replace(altered.find("sweet"), 5, "sour!");
    std::string upper = signature;
    // The cast matters because toupper is undefined for negative char values; digits stay as they
    // are.
    for (char &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));

    // The two cases six minutes off carry signatures made for their own timestamps, so the age is
    // the one thing wrong with them. Five minutes ahead is 299.5 seconds from now and still within
    // the 300 allowed. A signature of the wrong form, such as 63 digits, is told apart from a
    // well-formed one that doesn't match.
    struct Case {
        const char *what;
        std::string key, body, timestamp, signature;
        WebhookSignatureCheck check;
        std::string reason;
    } cases[] = {
        {"the phone's call", key, body, stamp, signature, WebhookSignatureCheck::valid, ""},
        {"hex in capitals", key, body, stamp, upper, WebhookSignatureCheck::valid, ""},
        {"five minutes ahead", key, body, fiveMinutesAhead,
         opensslHmac(key, body + fiveMinutesAhead), WebhookSignatureCheck::valid, ""},
        {"a key in Polish letters", "zażółć-klucz", body, stamp,
         opensslHmac("zażółć-klucz", body + stamp), WebhookSignatureCheck::valid, ""},
        {"no signature", key, body, stamp, "", WebhookSignatureCheck::missingHeader,
         "brak nagłówka X-Signature"},
        {"no timestamp", key, body, "", signature, WebhookSignatureCheck::missingHeader,
         "brak nagłówka X-Timestamp"},
        {"a timestamp in words", key, body, "teraz", signature, WebhookSignatureCheck::badTimestamp,
         "nagłówek X-Timestamp „teraz” nie jest liczbą sekund od 1970-01-01"},
        {"a timestamp in milliseconds", key, body, stamp + "000", signature,
         WebhookSignatureCheck::badTimestamp,
         "nagłówek X-Timestamp „" + stamp + "000” nie jest liczbą sekund od 1970-01-01"},
        {"a negative timestamp", key, body, "-" + stamp, signature,
         WebhookSignatureCheck::badTimestamp,
         "nagłówek X-Timestamp „-" + stamp + "” nie jest liczbą sekund od 1970-01-01"},
        {"a signature one digit short", key, body, stamp, signature.substr(1),
         WebhookSignatureCheck::badSignature,
         "nagłówek X-Signature nie jest 64 cyframi szesnastkowymi (HMAC-SHA256)"},
        {"a signature in base64", key, body, stamp,
         "ODg4ZjY3NmI2YjNlM2E1ZjRkYmMxNmFlZDQ1ZDM0NWZhNTQ5MDdkMzRmOWMxMDllYw==",
         WebhookSignatureCheck::badSignature,
         "nagłówek X-Signature nie jest 64 cyframi szesnastkowymi (HMAC-SHA256)"},
        {"another key", "g7Yc1-tKq0pY", body, stamp, signature,
         WebhookSignatureCheck::wrongSignature,
         "zły podpis X-Signature: treść i X-Timestamp nie były podpisane kluczem serwera "
         "(inny klucz w aplikacji albo zmieniona treść)"},
        {"an altered body", key, altered, stamp, signature, WebhookSignatureCheck::wrongSignature,
         "zły podpis X-Signature: treść i X-Timestamp nie były podpisane kluczem serwera "
         "(inny klucz w aplikacji albo zmieniona treść)"},
        {"the body signed without its timestamp", key, body, stamp, opensslHmac(key, body),
         WebhookSignatureCheck::wrongSignature,
         "zły podpis X-Signature: treść i X-Timestamp nie były podpisane kluczem serwera "
         "(inny klucz w aplikacji albo zmieniona treść)"},
        {"a replay with a new timestamp and the old signature", key, body, stamp,
         opensslHmac(key, body + earlier), WebhookSignatureCheck::wrongSignature,
         "zły podpis X-Signature: treść i X-Timestamp nie były podpisane kluczem serwera "
         "(inny klucz w aplikacji albo zmieniona treść)"},
        {"six minutes ahead", key, body, sixMinutesAhead, opensslHmac(key, body + sixMinutesAhead),
         WebhookSignatureCheck::staleTimestamp,
         "X-Timestamp różni się od zegara serwera o 359 s, więcej niż 300 s: powtórzone stare "
         "wywołanie albo źle ustawiony zegar telefonu"},
        {"six minutes behind", key, body, sixMinutesBehind,
         opensslHmac(key, body + sixMinutesBehind), WebhookSignatureCheck::staleTimestamp,
         "X-Timestamp różni się od zegara serwera o 360 s, więcej niż 300 s: powtórzone stare "
         "wywołanie albo źle ustawiony zegar telefonu"},
    };
    for (const Case &c : cases) {
        WebhookSignatureVerdict verdict =
            checkWebhookSignature(c.key, c.body, c.timestamp, c.signature, now);
        EXPECT_EQ(verdict.check, c.check) << c.what;
        // The reason must be empty for a valid call, so the two fields are checked against each
        // other as well.
        EXPECT_EQ(verdict.reason, c.reason) << c.what;
    }
}

TEST(WebhookKey, IsTheFileLessOneLineFeedAndKeptToTheService)
{
    TempFolder temp("zglos-webhooksignature-test");
    // The permissions decide before the key is given out: 0640 lets the group read and passes,
    // while 0644 and 0602 give others access and yield no key. One final line feed is dropped, so
    // of two the first one stays and is reported as byte 13, right after the 12 bytes of the key.
    // An empty error marks a file that is accepted.
    struct Case {
        const char *what;
        std::string content;
        mode_t permissions;
        std::string key, error;
    } cases[] = {
        {"a key and a line feed", key + "\n", 0600, key, ""},
        {"a key alone", key, 0400, key, ""},
        {"readable by the service's group", key + "\n", 0640, key, ""},
        {"Polish letters", "zażółć-klucz\n", 0600, "zażółć-klucz", ""},
        {"an empty file", "", 0600, "",
         "plik jest pusty; wpisz do niego klucz podpisu z aplikacji"},
        {"a line feed alone", "\n", 0600, "",
         "plik jest pusty; wpisz do niego klucz podpisu z aplikacji"},
        {"Windows line ends", key + "\r\n", 0600, "",
         "klucz zawiera znak sterujący 0x0D (bajt 13); plik ma mieć klucz w jednym wierszu, "
         "bez końców wierszy Windows (CR LF)"},
        {"two line feeds", key + "\n\n", 0600, "",
         "klucz zawiera znak sterujący 0x0A (bajt 13); plik ma mieć klucz w jednym wierszu, "
         "bez końców wierszy Windows (CR LF)"},
        {"Latin-2 bytes", "klucz\xB1\n", 0600, "",
         "klucz nie jest tekstem UTF-8, a aplikacja podpisuje bajtami UTF-8 swojego klucza"},
        {"readable by everyone", key + "\n", 0644, "",
         "może go czytać albo zmieniać każdy użytkownik tego komputera (uprawnienia 0644), a kto "
         "zna klucz, ten podpisze fałszywe zgłoszenie SMS; zostaw plik tylko usłudze, np. chmod "
         "600"},
        {"writable by everyone", key + "\n", 0602, "",
         "może go czytać albo zmieniać każdy użytkownik tego komputera (uprawnienia 0602), a kto "
         "zna klucz, ten podpisze fałszywe zgłoszenie SMS; zostaw plik tylko usłudze, np. chmod "
         "600"},
    };
    int number = 0;
    for (const Case &c : cases) {
        // The files are numbered in the order of the cases, from key1. The end of the test reads
        // key4, the one with Polish letters, so a case added before that one shifts the number.
        std::filesystem::path path = temp.path() / ("key" + std::to_string(++number));
        std::ofstream(path, std::ios::binary) << c.content;
        // Set after writing, since 0400 would keep an ordinary user from opening the file to
        // write. Unlike the mode at creation, chmod isn't narrowed by the umask, so the bits are
        // exactly those of the case.
        ASSERT_EQ(::chmod(path.c_str(), c.permissions), 0);
        WebhookKey read = readWebhookKey(path.string());
        // A refused file has to give an empty key along with its error.
        EXPECT_EQ(read.key, c.key) << c.what;
        std::string where = "plik klucza webhooka " + path.string() + ": ";
        EXPECT_EQ(read.error, c.error.empty() ? "" : where + c.error) << c.what;
    }
    WebhookKey missing = readWebhookKey((temp.path() / "missing").string());
    EXPECT_EQ(missing.key, "");
    // Just the beginning is compared, as the rest of the message is left open.
    EXPECT_TRUE(missing.error.starts_with(
        "plik klucza webhooka " + (temp.path() / "missing").string() + ": nie można otworzyć: "))
        << missing.error;

    // The key read signs as the app does.
    WebhookKey polish = readWebhookKey((temp.path() / "key4").string());
    std::string stamp = std::to_string(nowSeconds);
    // Joins the two halves: the key comes from the file and the expected signature from the same
    // letters given to openssl. Had the line feed stayed in the key, the signatures would differ.
    EXPECT_EQ(checkWebhookSignature(polish.key, body, stamp,
                                    opensslHmac("zażółć-klucz", body + stamp), now)
                  .check,
              WebhookSignatureCheck::valid);
}

} // namespace
