// Signed notes: a text ending in a line feed, an empty line, and signature
// lines "— NAME BASE64(KEY-ID || SIGNATURE)", as transparency logs and their
// witnesses exchange them. A key is known to a verifier by its name and its
// 4-byte key ID, SHA-256(name || 0x0A || type || public key)[:4], and is
// published as a verifier key "NAME+KEYID-HEX+BASE64(type || public key)".
//
// Two kinds of Ed25519 signature are spoken: a log's own (type 0x01, over
// the note's text) and a witness's timestamped cosignature (type 0x04, over
// "cosignature/v1\ntime T\n" and the text, the signature prefixed with T as
// 8 bytes big-endian).
#pragma once

#include "server/evidence/keys.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

inline constexpr unsigned char ed25519NoteType = 0x01;
inline constexpr unsigned char cosignatureNoteType = 0x04;

// The most signature lines a note may carry, and its largest size: a note
// with more is refused whole (a checkpoint carries its log's signature and
// a handful of cosignatures).
inline constexpr std::size_t maxNoteSignatures = 32;
inline constexpr std::size_t maxNoteBytes = 16 * 1024;

struct NoteSignature {
    std::string keyName;
    std::uint32_t keyId = 0;
    std::string signature; // the bytes after the key ID
};

struct ParsedNote {
    std::string text; // up to and with the last line feed before the signatures
    std::vector<NoteSignature> signatures;
    std::string error; // in Polish; empty when parsed
};

// Splits a signed note into its text and its signature lines. Refused: not
// UTF-8, a control character other than a line feed, no empty line before
// the signatures, a line among them that is not a signature, a key name
// that is empty or holds a space or '+', a signature under 5 bytes, too
// many signatures or bytes.
ParsedNote parseNote(std::string_view note);

// A public key as a verifier knows it.
struct NoteVerifier {
    std::string keyName;
    std::uint32_t keyId = 0;
    unsigned char type = ed25519NoteType;
    std::string publicKey; // 32 bytes of Ed25519
};

// True when `name` may name a key: not empty, valid UTF-8, no space of any
// kind, no '+', no control character.
bool isValidKeyName(std::string_view name);

// SHA-256(name || 0x0A || type || publicKey)[:4], big-endian.
std::uint32_t noteKeyId(std::string_view keyName, unsigned char type, std::string_view publicKey);

// The verifier of `key`'s public half under `keyName` for signatures of
// `type`; nothing when OpenSSL does not give the raw key.
std::optional<NoteVerifier> noteVerifierOf(const KeyHandle &key, std::string_view keyName,
                                           unsigned char type);

// "NAME+KEYID+BASE64(type || key)", the key ID in 8 lowercase hex digits.
std::string formatVerifierKey(const NoteVerifier &verifier);

// A verifier key read back: Ed25519 of type 0x01 or 0x04 only, and its key
// ID must be the one its name and key give. Nothing otherwise.
std::optional<NoteVerifier> parseVerifierKey(std::string_view text);

// "— NAME BASE64(KEY-ID || signature)\n".
std::string formatSignatureLine(std::string_view keyName, std::uint32_t keyId,
                                std::string_view signature);

// `text` (ending in a line feed) signed by the log's `key` as `keyName`:
// the whole note, text, empty line and signature line. Empty when OpenSSL
// fails.
std::string signNote(std::string_view text, const KeyHandle &key, std::string_view keyName);

// The message a cosignature at `timestamp` signs for the note `text`.
std::string cosignedMessage(std::string_view text, std::uint64_t timestamp);

// The signature line of a witness's cosignature on `text` at `timestamp`,
// by `key` as `keyName`. Empty when OpenSSL fails.
std::string cosignatureLine(std::string_view text, const KeyHandle &key, std::string_view keyName,
                            std::uint64_t timestamp);

enum class SignatureCheck {
    unknownKey, // not the verifier's name and key ID: to be ignored
    genuine,
    forged, // the verifier's, and it does not verify
};

struct CheckedSignature {
    SignatureCheck check = SignatureCheck::unknownKey;
    std::uint64_t timestamp = 0; // a genuine cosignature's time
};

// Checks `signature` on the note `text` against `verifier`.
CheckedSignature checkSignature(const NoteVerifier &verifier, std::string_view text,
                                const NoteSignature &signature);

} // namespace server
