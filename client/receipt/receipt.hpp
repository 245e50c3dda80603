// The check of the receipt in the server's answer: whether the stage's key,
// built into the program, signed the "Potwierdzenie:" line for this report
// (the number and time of the answer's "Przyjęto" line and the checksum that
// was sent). doc/potwierdzenia.md describes the signed text and the code; the
// server signs them, and this rebuilds them on the contestant's side, so that
// a forged or missing receipt is noticed while the contestant can still act.
#pragma once

#include "client/common/common.hpp"

#include <string>
#include <string_view>

namespace client
{

enum class ReceiptVerdict {
    genuine,    // the stage's key signed this report's receipt
    notGenuine, // a receipt is there, but not the stage's key's for this report
    missing,    // the answer has no "Potwierdzenie:" line
    unchecked,  // a receipt is there, but the system has no libcrypto to check it
};

// The verdict on the receipt in `answer`, the body of a 200 answer to the
// report of `sum`, against the Ed25519 key `publicKeyPem` (a PEM block of
// its SubjectPublicKeyInfo).
ReceiptVerdict checkReceipt(std::string_view answer, const ChecksumHex &sum,
                            std::string_view publicKeyPem);

// The key's fingerprint as zglos-serwer public-key shows it: the first 16
// hexadecimal digits of SHA-256 over the raw key, in groups of four; empty
// when `publicKeyPem` holds no Ed25519 key.
std::string keyFingerprint(std::string_view publicKeyPem);

// The line that tells the contestant the verdict, without its line feed.
std::string receiptVerdictLine(ReceiptVerdict verdict, std::string_view fingerprint);

} // namespace client
