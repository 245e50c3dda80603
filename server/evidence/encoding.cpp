/*
 * Provides SHA-256 digests and strict base32 and base64 conversion on top of OpenSSL. The base32
 * pair is written by hand around a bit buffer, while the base64 pair wraps OpenSSL's block
 * functions and checks what those leave unchecked. The decoders return nothing on bad input, and a
 * failed digest is an empty string.
 */
#include "server/evidence/encoding.hpp"

#include <openssl/evp.h>

namespace server
{

namespace
{

constexpr char base32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Case is folded first, then 0 and 1 become letters, so they never reach the digit range: 'b'
// gives 1, '0' gives 14, '2' gives 26 and '7' gives 31.
int base32Value(char c)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    if (c == '0')
        c = 'O';
    else if (c == '1')
        c = 'I';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

bool isBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

} // namespace

const EVP_MD *sha256Method()
{
    // Kept for the life of the process, as OpenSSL keeps its own methods.
    static const EVP_MD *const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

std::string sha256Digest(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256Method(), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char *>(digest), size);
}

std::string base32Encode(std::string_view bytes)
{
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : bytes) {
        // Bits already used are never masked off. They drift out at the top, and only the low
        // `bits` bits are read.
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text += base32Alphabet[(buffer >> bits) & 31];
        }
    }
    // Fills the last character with zero bits: the byte 0xFF gives 31 and then 28, which is "74".
    if (bits > 0)
        text += base32Alphabet[(buffer << (5 - bits)) & 31];
    return text;
}

std::optional<std::string> base32Decode(std::string_view text)
{
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = base32Value(c);
        if (value < 0)
            return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // What is left must be fewer than 8 bits, all zero: the encoder's filling.
    if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return bytes;
}

std::string base64Encode(std::string_view bytes)
{
    // Rounds up to whole groups of 3 bytes. OpenSSL also writes a closing NUL, which lands on the
    // string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int size = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                               reinterpret_cast<const unsigned char *>(bytes.data()),
                               static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(size));
    return text;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    // Checked here because EVP_DecodeBlock itself tolerates blanks around the text.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Character(text[i]))
            return std::nullopt;
    }
    std::string bytes(3 * (text.size() / 4), '\0');
    int size = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                               reinterpret_cast<const unsigned char *>(text.data()),
                               static_cast<int>(text.size()));
    if (size < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so 88 characters ending in "==" give 66, less
    // 2.
    bytes.resize(static_cast<std::size_t>(size) - padding);
    return bytes;
}

} // namespace server
