// The receipt a report's 200 answer carries: the server's Ed25519 signature
// over a fixed text that names the server's key and the report (number, time
// as stored, channel, checksum; nothing personal), and the code that brings
// the signature to the contestant's screen, with what else a checker needs
// that the screen does not show. doc/potwierdzenia.md describes both for the
// people who check them; the formats below must stay as written there.
//
// The signed text, one line of ASCII with no line feed at its end:
//   zglos-potwierdzenie-1 klucz=<key identifier> nr=<number>
//   czas=<YYYY-MM-DDTHH:MM:SS.ffffffZ> kanal=<https|sms> sha256=<checksum>
// (one space between the fields; the key identifier as in keys.hpp, the
// number in decimal, the time in UTC with all six digits of microseconds, the
// checksum in 64 lowercase hexadecimal digits).
//
// The code: 70 bytes in base32 (112 characters), shown in 14 groups of 8
// joined by "-". Byte 0 is the format, 1; byte 1 the channel (1 https, 2
// sms); bytes 2-4 the microseconds of the time's second, big-endian; bytes
// 5-68 the signature; byte 69 the first byte of SHA-256 over bytes 0-68, so
// that a code mistyped from a photograph is told apart from a false one. The
// second, the number and the checksum are on the screen already: the answer's
// line "Przyjęto <YYYY-MM-DD HH:MM:SS> UTC, zgłoszenie nr <n>" and the
// checksum zglos printed before it.
#pragma once

#include "server/base/clock.hpp"
#include "server/evidence/keys.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

// The line of a 200 answer that carries the code, before the code.
inline constexpr char receiptLinePrefix[] = "Potwierdzenie: ";

// What a receipt vouches for: a report as stored.
struct ReceiptFacts {
    std::int64_t number = 0;
    UnixMicros received = 0;
    std::string channel; // "https" or "sms", as stored
    std::string sha256;  // 64 lowercase hexadecimal digits
    friend bool operator==(const ReceiptFacts &, const ReceiptFacts &) = default;
};

// The text a receipt signs, for the key named by `keyIdentifier`.
std::string receiptText(std::string_view keyIdentifier, const ReceiptFacts &facts);

// The signature of the receipt of `facts` by the private `key`; empty when
// OpenSSL fails.
std::string signReceipt(const KeyHandle &key, const ReceiptFacts &facts);

// True when `signature` is the public `key`'s receipt of `facts`.
bool verifyReceipt(const KeyHandle &key, const ReceiptFacts &facts, std::string_view signature);

// The code shown after receiptLinePrefix, for `signature` over `facts`.
std::string receiptCode(const ReceiptFacts &facts, std::string_view signature);

struct DecodedCode {
    std::string channel;   // "https" or "sms"
    int microseconds = 0;  // of the time's second
    std::string signature; // 64 bytes
    std::string error;     // why the code is not one, in Polish; empty when it is
};

// Reads a code as receiptCode writes it; blanks and "-" anywhere are
// skipped, and base32Decode's leniency applies.
DecodedCode decodeReceiptCode(std::string_view code);

// A receipt as pasted from the contestant's screen.
struct PastedReceipt {
    ReceiptFacts facts;    // sha256 left empty: the caller supplies it
    std::string signature; // 64 bytes
    bool afterDeadline = false;
    // Every distinct 64-digit hexadecimal word of the text outside the code
    // (zglos's checksum line, the SMS text), in lower case.
    std::vector<std::string> checksumsSeen;
    std::string error;        // in Polish; empty when both lines were read
    bool codeDamaged = false; // the error is in the code itself
};

// Reads the answer's two lines out of `pasted`, which may hold the rest of
// zglos's output around them, line ends of any system, and either the
// Polish letters or plain ASCII ("Przyjeto", "zgloszenie").
PastedReceipt readPastedReceipt(std::string_view pasted);

} // namespace server
