#include "client/receipt/receipt.hpp"

// The plain SHA-256 functions, as client/fingerprint uses them; evp.h only
// for the types of the functions loaded from the system's libcrypto.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>

namespace client
{

namespace
{

constexpr std::string_view uncheckedLine =
    "Nie można sprawdzić potwierdzenia: brak biblioteki libcrypto.so.3 ani libcrypto.so.1.1. "
    "Zachowaj oba wiersze odpowiedzi i sprawdź potwierdzenie programem zglos-sprawdz.py "
    "z ogłoszenia etapu.";
constexpr std::string_view acceptedPrefix = "Przyjęto ";
constexpr std::string_view receiptPrefix = "Potwierdzenie: ";
constexpr std::string_view lateNote = " (po terminie)";
constexpr std::string_view numberPrefix = ", zgłoszenie nr ";

constexpr std::size_t rawKeySize = 32;
constexpr std::size_t signatureSize = 64;
constexpr std::size_t codeSize = 70;      // bytes, as the server writes them
constexpr unsigned char codeFormat = 1;   // byte 0
constexpr unsigned char httpsChannel = 1; // byte 1: the report went over https

using RawKey = std::array<unsigned char, rawKeySize>;

// The part of libcrypto that checks a signature. It is loaded only when a
// receipt is checked: linked in, OpenSSL's whole key machinery would come
// along and every run would pay for relocating it at start.
struct Verifier {
    decltype(&EVP_PKEY_new_raw_public_key) newRawPublicKey;
    decltype(&EVP_PKEY_free) freeKey;
    decltype(&EVP_MD_CTX_new) newContext;
    decltype(&EVP_MD_CTX_free) freeContext;
    decltype(&EVP_DigestVerifyInit) verifyInit;
    decltype(&EVP_DigestVerify) verify;
};

template <typename Function> bool loadSymbol(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// libcrypto of OpenSSL 3 or 1.1.1, the first versions with raw Ed25519 keys.
std::optional<Verifier> loadVerifier()
{
    // Never closed: the library stays until the process ends, moments later.
    void *library = nullptr;
    for (const char *name : {"libcrypto.so.3", "libcrypto.so.1.1"})
        if (!library)
            library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    Verifier verifier{};
    if (library && loadSymbol(library, "EVP_PKEY_new_raw_public_key", verifier.newRawPublicKey) &&
        loadSymbol(library, "EVP_PKEY_free", verifier.freeKey) &&
        loadSymbol(library, "EVP_MD_CTX_new", verifier.newContext) &&
        loadSymbol(library, "EVP_MD_CTX_free", verifier.freeContext) &&
        loadSymbol(library, "EVP_DigestVerifyInit", verifier.verifyInit) &&
        loadSymbol(library, "EVP_DigestVerify", verifier.verify))
        return verifier;
    return std::nullopt;
}

// The bytes of `text` in base64 (RFC 4648, "=" padding at the end only);
// nothing when it is not. Written out here because libcrypto's decoder would
// bring much of the library with it.
std::optional<std::string> base64Decode(std::string_view text)
{
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 2 && text.ends_with('='); ++i)
        text.remove_suffix(1);
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        std::size_t value = alphabet.find(c);
        if (value == alphabet.npos)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return bytes;
}

// The 32 bytes of the Ed25519 key in `pem`: the last 32 of the DER form
// between the PEM lines, which for an Ed25519 SubjectPublicKeyInfo is 44
// bytes long.
std::optional<RawKey> rawKey(std::string_view pem)
{
    constexpr std::string_view begin = "-----BEGIN PUBLIC KEY-----";
    constexpr std::string_view end = "-----END PUBLIC KEY-----";
    using namespace std::string_view_literals;
    constexpr std::string_view ed25519Prefix = "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00"sv;
    static_assert(ed25519Prefix.size() + rawKeySize == 44);
    std::size_t from = pem.find(begin);
    std::size_t to = pem.find(end);
    if (from == pem.npos || to == pem.npos || to < from)
        return std::nullopt;
    std::string base64;
    for (char c : pem.substr(from + begin.size(), to - from - begin.size()))
        if (c != '\n' && c != '\r' && c != ' ')
            base64 += c;
    if (base64.size() != 60)
        return std::nullopt;
    std::optional<std::string> der = base64Decode(base64);
    if (!der || der->size() != ed25519Prefix.size() + rawKeySize ||
        !der->starts_with(ed25519Prefix))
        return std::nullopt;
    RawKey key;
    std::copy_n(der->begin() + ed25519Prefix.size(), rawKeySize, key.begin());
    return key;
}

// SHA-256 by the plain functions client/fingerprint uses: OpenSSL 3's
// one-call SHA256() goes through EVP and would bring its whole key and
// provider machinery into the program.
void sha256(const unsigned char *data, std::size_t size, unsigned char *digest)
{
    SHA256_CTX context;
    bool hashed = SHA256_Init(&context) == 1 && SHA256_Update(&context, data, size) == 1 &&
                  SHA256_Final(digest, &context) == 1;
    // The plain functions fail only on null pointers.
    assert(hashed);
    (void)hashed;
}

std::string hexDigits(const unsigned char *bytes, std::size_t size)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0xF];
    }
    return hex;
}

// The key identifier the signed text names: SHA-256 of the raw key in hex.
std::string keyIdentifier(const RawKey &key)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    sha256(key.data(), key.size(), digest);
    return hexDigits(digest, sizeof digest);
}

// The line of `answer` that starts with `prefix`, without it and without a
// carriage return at its end.
std::optional<std::string_view> lineAfter(std::string_view answer, std::string_view prefix)
{
    while (!answer.empty()) {
        std::size_t lineEnd = std::min(answer.find('\n'), answer.size());
        std::string_view line = answer.substr(0, lineEnd);
        answer.remove_prefix(std::min(lineEnd + 1, answer.size()));
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    }
    return std::nullopt;
}

bool allDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the "Przyjęto" line says of the report.
struct Accepted {
    std::string date;   // YYYY-MM-DD
    std::string time;   // HH:MM:SS
    std::string number; // decimal, no leading zeros
};

// Reads "YYYY-MM-DD HH:MM:SS UTC[ (po terminie)], zgłoszenie nr N".
std::optional<Accepted> readAccepted(std::string_view line)
{
    if (line.size() < 23 || line.substr(10, 1) != " " || line.substr(19, 4) != " UTC")
        return std::nullopt;
    Accepted accepted{std::string(line.substr(0, 10)), std::string(line.substr(11, 8)), {}};
    line.remove_prefix(23);
    if (line.starts_with(lateNote))
        line.remove_prefix(lateNote.size());
    if (!line.starts_with(numberPrefix))
        return std::nullopt;
    line.remove_prefix(numberPrefix.size());
    bool shapeOk = accepted.date[4] == '-' && accepted.date[7] == '-' && accepted.time[2] == ':' &&
                   accepted.time[5] == ':';
    if (!shapeOk || !allDigits(line) || line[0] == '0')
        return std::nullopt;
    accepted.number = line;
    return accepted;
}

// The code's bytes: base32 (A-Z, 2-7) in groups joined by "-".
std::optional<std::string> decodeCode(std::string_view code)
{
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : code) {
        int value = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
        if (c == '-')
            continue;
        if (value < 0)
            return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0 || bytes.size() != codeSize)
        return std::nullopt;
    return bytes;
}

bool verifySignature(const Verifier &verifier, const RawKey &rawKey, std::string_view text,
                     std::string_view signature)
{
    EVP_PKEY *key =
        verifier.newRawPublicKey(EVP_PKEY_ED25519, nullptr, rawKey.data(), rawKey.size());
    EVP_MD_CTX *context = verifier.newContext();
    bool verified =
        key && context && verifier.verifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        verifier.verify(context, reinterpret_cast<const unsigned char *>(signature.data()),
                        signature.size(), reinterpret_cast<const unsigned char *>(text.data()),
                        text.size()) == 1;
    verifier.freeContext(context);
    verifier.freeKey(key);
    return verified;
}

// Whether `code` is the key's signature of the report `accepted` of `sum`.
bool isGenuine(const Verifier &verifier, std::string_view code, const Accepted &accepted,
               const ChecksumHex &sum, const RawKey &key)
{
    std::optional<std::string> bytes = decodeCode(code);
    if (!bytes)
        return false;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*bytes)[i]); };
    unsigned char check[SHA256_DIGEST_LENGTH];
    sha256(reinterpret_cast<const unsigned char *>(bytes->data()), codeSize - 1, check);
    long microseconds = byte(2) << 16 | byte(3) << 8 | byte(4);
    if (byte(0) != codeFormat || byte(1) != httpsChannel || microseconds > 999999 ||
        byte(codeSize - 1) != check[0])
        return false;
    std::string fraction = std::to_string(microseconds);
    fraction.insert(0, 6 - fraction.size(), '0');
    std::string text = "zglos-potwierdzenie-1 klucz=" + keyIdentifier(key) +
                       " nr=" + accepted.number + " czas=" + accepted.date + "T" + accepted.time +
                       "." + fraction + "Z kanal=https sha256=" + sum;
    return verifySignature(verifier, key, text, std::string_view(*bytes).substr(5, signatureSize));
}

} // namespace

ReceiptVerdict checkReceipt(std::string_view answer, const ChecksumHex &sum,
                            std::string_view publicKeyPem)
{
    std::optional<std::string_view> code = lineAfter(answer, receiptPrefix);
    if (!code)
        return ReceiptVerdict::missing;
    std::optional<std::string_view> acceptedLine = lineAfter(answer, acceptedPrefix);
    std::optional<Accepted> accepted = acceptedLine ? readAccepted(*acceptedLine) : std::nullopt;
    std::optional<RawKey> key = rawKey(publicKeyPem);
    // The key was checked when the program was configured.
    assert(key);
    std::optional<Verifier> verifier = loadVerifier();
    if (!verifier)
        return ReceiptVerdict::unchecked;
    if (!accepted || !key || !isGenuine(*verifier, *code, *accepted, sum, *key))
        return ReceiptVerdict::notGenuine;
    return ReceiptVerdict::genuine;
}

std::string keyFingerprint(std::string_view publicKeyPem)
{
    std::optional<RawKey> key = rawKey(publicKeyPem);
    if (!key)
        return {};
    std::string identifier = keyIdentifier(*key);
    std::string fingerprint;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i > 0 && i % 4 == 0)
            fingerprint += ' ';
        fingerprint += identifier[i];
    }
    return fingerprint;
}

std::string receiptVerdictLine(ReceiptVerdict verdict, std::string_view fingerprint)
{
    switch (verdict) {
    case ReceiptVerdict::genuine:
        return "Potwierdzenie sprawdzone: podpisał je klucz etapu " + std::string(fingerprint) +
               ".";
    case ReceiptVerdict::notGenuine:
        return "UWAGA: to potwierdzenie nie jest podpisane kluczem etapu " +
               std::string(fingerprint) + ". Zachowaj zrzut ekranu i zgłoś to organizatorom.";
    case ReceiptVerdict::unchecked:
        return std::string(uncheckedLine);
    case ReceiptVerdict::missing:
        break;
    }
    return "UWAGA: serwer nie dał potwierdzenia. Zachowaj zrzut ekranu i zgłoś to organizatorom.";
}

} // namespace client
