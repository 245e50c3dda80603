/*
 * Writes, splits and checks signed notes and the keys that go with them. Signing produces a text,
 * an empty line and a signature line; parseNote splits that form again without judging the
 * signatures. checkSignature then takes one parsed signature and one verifier, first matching name
 * and key ID and only then verifying. Cosignatures sign a message rebuilt from the text and a
 * timestamp, so both sides go through cosignedMessage. The signed text must stay the same byte for
 * byte throughout.
 */
#include "server/tlog/note.hpp"

#include "server/base/text.hpp"
#include "server/evidence/encoding.hpp"

#include <cstdio>

namespace server
{

namespace
{

constexpr std::string_view emDashSpace = "\xE2\x80\x94 "; // U+2014, then a space
constexpr std::size_t ed25519Bytes = 64;

// The code point that begins `text` at `at` (valid UTF-8), moving `at` past it.
char32_t nextCodePoint(std::string_view text, std::size_t &at)
{
    unsigned char first = static_cast<unsigned char>(text[at]);
    // The first byte gives the sequence length, and the mask keeps its payload bits. E2 80 94 has
    // length 3 and mask 0x0F: 2, then 0x80, then 0x2014. Invalid UTF-8 could lead past the end, so
    // callers validate first.
    int length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? first : first & (0x7F >> length);
    for (int i = 1; i < length; ++i)
        code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += static_cast<std::size_t>(length);
    return code;
}

// Unicode's White_Space characters.
bool isUnicodeSpace(char32_t code)
{
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
           code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
           code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

bool hasControlBesidesLineFeed(std::string_view text)
{
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above pass, since they belong to multi-byte UTF-8 sequences.
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F)
            return true;
    }
    return false;
}

std::string bigEndian(std::uint64_t value, int bytes)
{
    std::string out(static_cast<std::size_t>(bytes), '\0');
    // Fills from the last byte backward, so 0x0102 in 4 bytes becomes 00 00 01 02. Higher bytes
    // that do not fit are dropped.
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    return out;
}

// The caller passes at most 8 bytes; with more, the earliest would be shifted out.
std::uint64_t readBigEndian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (char c : bytes)
        value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

ParsedNote noteError(std::string reason)
{
    ParsedNote parsed;
    parsed.error = std::move(reason);
    return parsed;
}

// One "— NAME BASE64" line without its line feed; nothing when it is not one.
std::optional<NoteSignature> parseSignatureLine(std::string_view line)
{
    if (!line.starts_with(emDashSpace))
        return std::nullopt;
    line.remove_prefix(emDashSpace.size());
    // The name ends at the first space, which works because a valid key name holds none.
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    std::string_view name = line.substr(0, space);
    std::optional<std::string> bytes = base64Decode(line.substr(space + 1));
    // Four bytes are the key ID, so 5 is the least that leaves any signature. The length proper to
    // a key type is checked later, in checkSignature.
    if (!isValidKeyName(name) || !bytes || bytes->size() < 5)
        return std::nullopt;
    return NoteSignature{std::string(name),
                         static_cast<std::uint32_t>(readBigEndian(bytes->substr(0, 4))),
                         bytes->substr(4)};
}

} // namespace

bool isValidKeyName(std::string_view name)
{
    // UTF-8 validity comes first because nextCodePoint relies on it. A line feed passes this test
    // but is refused below as a space.
    if (name.empty() || !isValidUtf8(name) || hasControlBesidesLineFeed(name))
        return false;
    for (std::size_t at = 0; at < name.size();) {
        char32_t code = nextCodePoint(name, at);
        // A '+' separates the fields of a verifier key, and a space ends the name in a signature
        // line; either would make those forms ambiguous.
        if (code == '+' || isUnicodeSpace(code))
            return false;
    }
    return true;
}

ParsedNote parseNote(std::string_view note)
{
    if (note.size() > maxNoteBytes)
        return noteError("podpisana notka ma ponad " + std::to_string(maxNoteBytes) + " bajtów");
    if (!isValidUtf8(note) || hasControlBesidesLineFeed(note))
        return noteError("podpisana notka nie jest tekstem UTF-8 bez znaków sterujących");
    // The last empty line is the separator, so the text itself may contain empty lines. The final
    // line feed is required so that every signature line is terminated.
    std::size_t blank = note.rfind("\n\n");
    if (blank == std::string_view::npos || !note.ends_with('\n'))
        return noteError("podpisana notka nie ma pustego wiersza przed podpisami");
    ParsedNote parsed;
    // The text keeps its own line feed, which is part of what was signed; the second one is
    // dropped. In "a\n\n" followed by signatures, blank is 1 and the text is "a\n".
    parsed.text = std::string(note.substr(0, blank + 1));
    std::string_view rest = note.substr(blank + 2);
    if (rest.empty())
        return noteError("podpisana notka nie ma podpisów");
    while (!rest.empty()) {
        // Always found, because the note ends in a line feed and each pass removes a whole line.
        // An empty line here would fail as a signature.
        std::size_t end = rest.find('\n');
        std::optional<NoteSignature> signature = parseSignatureLine(rest.substr(0, end));
        if (!signature)
            return noteError("wiersz podpisu notki nie ma postaci „— NAZWA PODPIS-BASE64”");
        // Checked before adding, so 32 signatures are accepted and the 33rd refuses the note.
        if (parsed.signatures.size() == maxNoteSignatures)
            return noteError("podpisana notka ma ponad " + std::to_string(maxNoteSignatures) +
                             " podpisy");
        parsed.signatures.push_back(std::move(*signature));
        rest.remove_prefix(end + 1);
    }
    return parsed;
}

std::uint32_t noteKeyId(std::string_view keyName, unsigned char type, std::string_view publicKey)
{
    std::string input(keyName);
    input += '\n';
    // The type is part of the hash, so one key under one name gets separate IDs for logging and
    // for cosigning.
    input += static_cast<char>(type);
    input += publicKey;
    return static_cast<std::uint32_t>(readBigEndian(sha256Digest(input).substr(0, 4)));
}

std::optional<NoteVerifier> noteVerifierOf(const KeyHandle &key, std::string_view keyName,
                                           unsigned char type)
{
    std::string raw = rawPublicKey(key);
    if (raw.empty())
        return std::nullopt;
    return NoteVerifier{std::string(keyName), noteKeyId(keyName, type, raw), type, raw};
}

std::string formatVerifierKey(const NoteVerifier &verifier)
{
    // Eight hex digits and the terminating zero.
    char id[9];
    std::snprintf(id, sizeof id, "%08x", verifier.keyId);
    return verifier.keyName + "+" + id + "+" +
           base64Encode(std::string(1, static_cast<char>(verifier.type)) + verifier.publicKey);
}

std::optional<NoteVerifier> parseVerifierKey(std::string_view text)
{
    // Only the first two '+' are separators: the name cannot hold one, but the base64 after them
    // can.
    std::size_t first = text.find('+');
    std::size_t second = first == std::string_view::npos ? first : text.find('+', first + 1);
    // A distance of 9 means exactly 8 characters between the separators. A missing separator
    // returns before the subtraction matters.
    if (second == std::string_view::npos || second - first != 9)
        return std::nullopt;
    std::string_view name = text.substr(0, first);
    std::string_view id = text.substr(first + 1, 8);
    std::optional<std::string> key = base64Decode(text.substr(second + 1));
    // One type byte and a 32-byte key.
    if (!isValidKeyName(name) || !key || key->size() != 33)
        return std::nullopt;
    std::uint32_t keyId = 0;
    for (char digit : id) {
        int value = hexDigitValue(digit);
        // Uppercase digits are refused, in keeping with the lowercase that formatVerifierKey
        // writes.
        if (value < 0 || (digit >= 'A' && digit <= 'F'))
            return std::nullopt;
        keyId = (keyId << 4) | static_cast<std::uint32_t>(value);
    }
    unsigned char type = static_cast<unsigned char>((*key)[0]);
    std::string publicKey = key->substr(1);
    // Recomputing the ID catches a name, type or key that was altered without the others. The key
    // must also load as a public key before it is accepted.
    if ((type != ed25519NoteType && type != cosignatureNoteType) ||
        noteKeyId(name, type, publicKey) != keyId || !publicKeyFromRaw(publicKey))
        return std::nullopt;
    return NoteVerifier{std::string(name), keyId, type, std::move(publicKey)};
}

std::string formatSignatureLine(std::string_view keyName, std::uint32_t keyId,
                                std::string_view signature)
{
    return std::string(emDashSpace) + std::string(keyName) + " " +
           base64Encode(bigEndian(keyId, 4) + std::string(signature)) + "\n";
}

std::string signNote(std::string_view text, const KeyHandle &key, std::string_view keyName)
{
    std::optional<NoteVerifier> verifier = noteVerifierOf(key, keyName, ed25519NoteType);
    std::string signature = signText(key, text);
    if (!verifier || signature.empty())
        return {};
    // The text already ends in a line feed, so this one makes the empty line at which parseNote
    // splits.
    return std::string(text) + "\n" + formatSignatureLine(keyName, verifier->keyId, signature);
}

std::string cosignedMessage(std::string_view text, std::uint64_t timestamp)
{
    return "cosignature/v1\ntime " + std::to_string(timestamp) + "\n" + std::string(text);
}

std::string cosignatureLine(std::string_view text, const KeyHandle &key, std::string_view keyName,
                            std::uint64_t timestamp)
{
    std::optional<NoteVerifier> verifier = noteVerifierOf(key, keyName, cosignatureNoteType);
    std::string signature = signText(key, cosignedMessage(text, timestamp));
    if (!verifier || signature.empty())
        return {};
    // The timestamp travels in front of the signature, since the checker needs it to rebuild the
    // signed message.
    return formatSignatureLine(keyName, verifier->keyId, bigEndian(timestamp, 8) + signature);
}

CheckedSignature checkSignature(const NoteVerifier &verifier, std::string_view text,
                                const NoteSignature &signature)
{
    // The default result is unknownKey. A matching ID only selects the key, as 4 bytes can
    // coincide; the signature itself decides.
    if (signature.keyName != verifier.keyName || signature.keyId != verifier.keyId)
        return {};
    KeyHandle key = publicKeyFromRaw(verifier.publicKey);
    if (!key)
        return {SignatureCheck::forged, 0};
    if (verifier.type == ed25519NoteType) {
        // The length is tested first, so a signature of another size is forged without being
        // verified.
        bool genuine = signature.signature.size() == ed25519Bytes &&
                       verifyText(key, text, signature.signature);
        return {genuine ? SignatureCheck::genuine : SignatureCheck::forged, 0};
    }
    // 72 bytes: 8 of timestamp, then 64 of signature.
    if (signature.signature.size() != 8 + ed25519Bytes)
        return {SignatureCheck::forged, 0};
    std::uint64_t timestamp = readBigEndian(std::string_view(signature.signature).substr(0, 8));
    // Times above the largest signed 64-bit value are refused even if the signature would verify.
    bool genuine = timestamp <= 0x7FFF'FFFF'FFFF'FFFFull &&
                   verifyText(key, cosignedMessage(text, timestamp),
                              std::string_view(signature.signature).substr(8));
    // The timestamp is returned for a forged signature too, so callers must look at check before
    // using it.
    return {genuine ? SignatureCheck::genuine : SignatureCheck::forged, timestamp};
}

} // namespace server
