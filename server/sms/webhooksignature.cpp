/*
 * Checks that a webhook call was signed with the shared key and is recent, and loads that key from
 * its file. readWebhookKey yields either a key or a Polish error line, and the key it yields is
 * what checkWebhookSignature expects as its first argument. A call's two header values are parsed
 * strictly, the HMAC is recomputed over the raw body and timestamp text, and only after a match is
 * the time compared with the clock. Nothing is kept between calls, and failures come back as
 * values with a reason.
 */
#include "server/sms/webhooksignature.hpp"

#include "server/base/file.hpp"
#include "server/base/keyfile.hpp"
#include "server/base/text.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace server
{

namespace
{

constexpr std::size_t macBytes = 32;
// A key typed into a phone, with room to spare.
constexpr std::size_t maxKeyFileSize = 4096;
// More digits than any time the phone's clock can show, few enough that
// the time fits in microseconds.
constexpr std::size_t maxTimestampDigits = 12;

using Mac = std::array<unsigned char, macBytes>;

WebhookSignatureVerdict verdict(WebhookSignatureCheck check, std::string reason)
{
    return {check, std::move(reason)};
}

// Takes decimal digits alone: a sign, a space or a fraction gives nothing. Leading zeros are
// accepted and count towards the length limit.
std::optional<std::int64_t> readSeconds(std::string_view text)
{
    // Bounding the length first is what keeps the multiplication in the loop from overflowing.
    if (text.empty() || text.size() > maxTimestampDigits)
        return std::nullopt;
    std::int64_t seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

// Needs exactly 64 characters, two for each byte with the high digit first: "a3" becomes 10 * 16 +
// 3 = 163. One character that is not a hex digit refuses the whole value.
std::optional<Mac> readHexMac(std::string_view text)
{
    if (text.size() != 2 * macBytes)
        return std::nullopt;
    Mac mac{};
    for (std::size_t i = 0; i < macBytes; ++i) {
        int high = hexDigitValue(text[2 * i]), low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        mac[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return mac;
}

// HMAC-SHA256 under `key` of `body` followed by `timestamp`; nothing when
// OpenSSL fails.
std::optional<Mac> computeMac(std::string_view key, std::string_view body,
                              std::string_view timestamp)
{
    EVP_MAC *algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (algorithm == nullptr)
        return std::nullopt;
    EVP_MAC_CTX *context = EVP_MAC_CTX_new(algorithm);
    // The context holds its own reference to the algorithm, so this one can be released here,
    // before the null check, and no later return has to free it.
    EVP_MAC_free(algorithm);
    if (context == nullptr)
        return std::nullopt;
    // OpenSSL's parameter takes a non-const char pointer, hence a local array; the size 0 below
    // makes it measure the string itself. Both arrays must live until EVP_MAC_init has read them.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    Mac mac{};
    std::size_t length = 0;
    // The chain stops at the first failing step, yet control still reaches the single free below.
    // Two updates in a row give the same HMAC as one over the joined bytes, with no separator
    // between body and timestamp.
    bool computed =
        EVP_MAC_init(context, reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                     params) == 1 &&
        EVP_MAC_update(context, reinterpret_cast<const unsigned char *>(body.data()),
                       body.size()) == 1 &&
        EVP_MAC_update(context, reinterpret_cast<const unsigned char *>(timestamp.data()),
                       timestamp.size()) == 1 &&
        EVP_MAC_final(context, mac.data(), &length, mac.size()) == 1 && length == macBytes;
    EVP_MAC_CTX_free(context);
    if (!computed)
        return std::nullopt;
    return mac;
}

// Why `key` is no key the app could sign with; empty when it may be one.
std::string checkKeyText(std::string_view key)
{
    if (key.empty())
        return "plik jest pusty; wpisz do niego klucz podpisu z aplikacji";
    if (!isValidUtf8(key))
        return "klucz nie jest tekstem UTF-8, a aplikacja podpisuje bajtami UTF-8 swojego klucza";
    for (std::size_t at = 0; at < key.size(); ++at) {
        // Where char is signed, the bytes of a non-ASCII letter are negative and would pass for
        // control characters without this cast.
        auto byte = static_cast<unsigned char>(key[at]);
        if (byte < 0x20 || byte == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", unsigned(byte));
            return std::string("klucz zawiera znak sterujący ") + code + " (bajt " +
                   std::to_string(at + 1) +
                   "); plik ma mieć klucz w jednym wierszu, bez końców wierszy Windows (CR LF)";
        }
    }
    return {};
}

} // namespace

WebhookSignatureVerdict checkWebhookSignature(std::string_view key, std::string_view body,
                                              std::string_view timestamp,
                                              std::string_view signature, UnixMicros now)
{
    if (signature.empty())
        return verdict(WebhookSignatureCheck::missingHeader, "brak nagłówka X-Signature");
    if (timestamp.empty())
        return verdict(WebhookSignatureCheck::missingHeader, "brak nagłówka X-Timestamp");
    std::optional<std::int64_t> seconds = readSeconds(timestamp);
    if (!seconds)
        return verdict(WebhookSignatureCheck::badTimestamp,
                       "nagłówek X-Timestamp „" + terminalSafe(timestamp.substr(0, 40)) +
                           "” nie jest liczbą sekund od 1970-01-01");
    std::optional<Mac> claimed = readHexMac(signature);
    if (!claimed)
        return verdict(WebhookSignatureCheck::badSignature,
                       "nagłówek X-Signature nie jest 64 cyframi szesnastkowymi (HMAC-SHA256)");
    // The timestamp is signed as the text that arrived, not as the parsed number, so "0123" and
    // "123" give different HMACs.
    std::optional<Mac> expected = computeMac(key, body, timestamp);
    if (!expected)
        return verdict(WebhookSignatureCheck::cannotCompute,
                       "nie udało się obliczyć HMAC-SHA256 (błąd OpenSSL)");
    if (CRYPTO_memcmp(claimed->data(), expected->data(), macBytes) != 0)
        return verdict(WebhookSignatureCheck::wrongSignature,
                       "zły podpis X-Signature: treść i X-Timestamp nie były podpisane kluczem "
                       "serwera (inny klucz w aplikacji albo zmieniona treść)");
    // At most 12 digits of seconds, times 1,000,000, stays below 10^18, well inside 64 bits.
    std::int64_t skew = *seconds * 1'000'000 - now;
    if (skew < 0)
        skew = -skew;
    // A difference of exactly 300 s still passes, whether the phone is ahead or behind.
    if (skew > maxWebhookClockSkewSeconds * 1'000'000)
        return verdict(WebhookSignatureCheck::staleTimestamp,
                       "X-Timestamp różni się od zegara serwera o " +
                           std::to_string(skew / 1'000'000) + " s, więcej niż " +
                           std::to_string(maxWebhookClockSkewSeconds) +
                           " s: powtórzone stare wywołanie albo źle ustawiony zegar telefonu");
    return verdict(WebhookSignatureCheck::valid, {});
}

// On every failure `key` stays empty and `error` is set, so a caller must look at `error` before
// using the key.
WebhookKey readWebhookKey(const std::string &path)
{
    WebhookKey read;
    std::string where = "plik klucza webhooka " + path + ": ";
    WholeFile file = readWholeFile(AT_FDCWD, path, maxKeyFileSize, true);
    if (file.failure != ReadFailure::none) {
        read.error = where + describeReadFailure(file, maxKeyFileSize);
        return read;
    }
    // The file's permissions are judged before its content is touched, so a key that others could
    // read is refused even when well formed.
    if (std::string exposed = describeKeyFileExposure(file.permissions, file.group, ::getegid(),
                                                      "podpisze fałszywe zgłoszenie SMS");
        !exposed.empty()) {
        read.error = where + exposed;
        return read;
    }
    std::string key = std::move(file.bytes);
    // Only one line feed goes: "abc\n" gives "abc", while "abc\n\n" keeps one and is then refused
    // as a control character at byte 4. A file holding just "\n" ends up empty and is refused too.
    if (!key.empty() && key.back() == '\n')
        key.pop_back();
    if (std::string wrong = checkKeyText(key); !wrong.empty()) {
        read.error = where + wrong;
        return read;
    }
    read.key = std::move(key);
    return read;
}

} // namespace server
