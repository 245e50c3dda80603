// Signed notes: what signNote writes parses back and verifies, its verifier
// key round-trips and names exactly its key, a cosignature carries and
// commits to its time, and a note or a key that breaks a byte rule is
// refused.

#include "server/tlog/note.hpp"

#include "server/evidence/encoding.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

KeyHandle newKey()
{
    LoadedKey made = generateKey();
    EXPECT_TRUE(made.key) << made.error;
    return std::move(made.key);
}

constexpr std::string_view text = "zgloszenia.example.org/etap-2\n3\n"
                                  "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\n";

TEST(SignedNote, ASignedNoteParsesBackAndVerifiesWithItsVerifierKey)
{
    KeyHandle key = newKey();
    std::string note = signNote(text, key, "zgloszenia.example.org/etap-2");
    ASSERT_FALSE(note.empty());
    ASSERT_TRUE(
        note.starts_with(std::string(text) + "\n\xE2\x80\x94 zgloszenia.example.org/etap-2 "));

    ParsedNote parsed = parseNote(note);
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.text, text);
    ASSERT_EQ(parsed.signatures.size(), 1u);

    std::optional<NoteVerifier> verifier =
        noteVerifierOf(key, "zgloszenia.example.org/etap-2", ed25519NoteType);
    ASSERT_TRUE(verifier);
    std::string vkey = formatVerifierKey(*verifier);
    // The key ID is the first four bytes of SHA-256(name, LF, 0x01, key).
    std::string idInput = "zgloszenia.example.org/etap-2\n\x01" + rawPublicKey(key);
    std::string digest = sha256Digest(idInput);
    char expectedId[9];
    std::snprintf(expectedId, sizeof expectedId, "%02x%02x%02x%02x",
                  static_cast<unsigned char>(digest[0]), static_cast<unsigned char>(digest[1]),
                  static_cast<unsigned char>(digest[2]), static_cast<unsigned char>(digest[3]));
    EXPECT_EQ(vkey, std::string("zgloszenia.example.org/etap-2+") + expectedId + "+" +
                        base64Encode("\x01" + rawPublicKey(key)));

    std::optional<NoteVerifier> read = parseVerifierKey(vkey);
    ASSERT_TRUE(read);
    EXPECT_EQ(checkSignature(*read, parsed.text, parsed.signatures[0]).check,
              SignatureCheck::genuine);
    // The same text changed by one byte, or signed by another key under
    // the same name, does not verify.
    std::string changed(text);
    changed[changed.size() - 3] ^= 1;
    EXPECT_EQ(checkSignature(*read, changed, parsed.signatures[0]).check, SignatureCheck::forged);
    KeyHandle other = newKey();
    ParsedNote impostor = parseNote(signNote(text, other, "zgloszenia.example.org/etap-2"));
    EXPECT_EQ(checkSignature(*read, impostor.text, impostor.signatures[0]).check,
              SignatureCheck::unknownKey); // another key ID: not this key's at all
    NoteSignature sameId = impostor.signatures[0];
    sameId.keyId = read->keyId;
    EXPECT_EQ(checkSignature(*read, impostor.text, sameId).check, SignatureCheck::forged);
    NoteSignature otherName = parsed.signatures[0];
    otherName.keyName = "zgloszenia.example.org/etap-3";
    EXPECT_EQ(checkSignature(*read, parsed.text, otherName).check, SignatureCheck::unknownKey);
}

TEST(SignedNote, ACosignatureCommitsToItsTimeAndToTheCheckpoint)
{
    KeyHandle key = newKey();
    std::string line = cosignatureLine(text, key, "swiadek.example.edu/w1", 1'766'000'000);
    ASSERT_FALSE(line.empty());
    ParsedNote parsed = parseNote(signNote(text, newKey(), "log") + line);
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.signatures.size(), 2u);
    const NoteSignature &cosignature = parsed.signatures[1];
    ASSERT_EQ(cosignature.signature.size(), 72u);
    EXPECT_EQ(cosignature.signature.substr(0, 8), std::string("\0\0\0\0\x69\x43\x05\x80", 8));

    std::optional<NoteVerifier> witness =
        noteVerifierOf(key, "swiadek.example.edu/w1", cosignatureNoteType);
    ASSERT_TRUE(witness);
    CheckedSignature checked = checkSignature(*witness, parsed.text, cosignature);
    EXPECT_EQ(checked.check, SignatureCheck::genuine);
    EXPECT_EQ(checked.timestamp, 1'766'000'000u);
    // The type byte is part of the key ID: the same key as a log's is
    // another key, and a log's signature is no cosignature.
    std::optional<NoteVerifier> asLog =
        noteVerifierOf(key, "swiadek.example.edu/w1", ed25519NoteType);
    EXPECT_NE(asLog->keyId, witness->keyId);
    EXPECT_EQ(checkSignature(*asLog, parsed.text, cosignature).check, SignatureCheck::unknownKey);
    NoteSignature laterTime = cosignature;
    laterTime.signature[7] = static_cast<char>(laterTime.signature[7] + 1);
    EXPECT_EQ(checkSignature(*witness, parsed.text, laterTime).check, SignatureCheck::forged);
    EXPECT_EQ(cosignedMessage(text, 7), "cosignature/v1\ntime 7\n" + std::string(text));
    std::optional<NoteVerifier> vkey = parseVerifierKey(formatVerifierKey(*witness));
    ASSERT_TRUE(vkey);
    EXPECT_EQ(vkey->type, cosignatureNoteType);
}

TEST(SignedNote, PublishedExamplesReadAsTheirTextsSay)
{
    // The example in the documentation of Go's golang.org/x/mod/sumdb/note,
    // with the verifier key published beside it.
    std::optional<NoteVerifier> neumann =
        parseVerifierKey("PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW");
    ASSERT_TRUE(neumann);
    ParsedNote parsed =
        parseNote("If you think cryptography is the answer to your problem,\n"
                  "then you don't know what your problem is.\n"
                  "\n"
                  "\xE2\x80\x94 PeterNeumann "
                  "x08go/ZJkuBS9UG/"
                  "SffcvIAQxVBtiFupLLr8pAcElZInNIuGUgYN1FFYC2pZSNXgKvqfqdngotpRZb6KE6RyyBwJnAM=\n"
                  "\xE2\x80\x94 EnochRoot "
                  "rwz+eBzmZa0SO3NbfRGzPCpDckykFXSdeX+MNtCOXm2/"
                  "5n2tiOHp+vAF1aGrQ5ovTG01oOTGwnWLox33WWd1RvMc+QQ=\n");
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.signatures.size(), 2u);
    EXPECT_EQ(parsed.signatures[0].keyId, 0xc74f20a3u);
    EXPECT_EQ(checkSignature(*neumann, parsed.text, parsed.signatures[0]).check,
              SignatureCheck::genuine);
    EXPECT_EQ(checkSignature(*neumann, parsed.text, parsed.signatures[1]).check,
              SignatureCheck::unknownKey);

    // The example of the signed-note text itself: its text keeps its empty
    // line, and the signature carries the key ID before 64 bytes of Ed25519.
    // (The text publishes no verifier key for it, so its signature can only
    // be read, not checked.)
    ParsedNote poem =
        parseNote("Ognuno sta solo sul cuor della terra\ntrafitto da un raggio di sole:\n\n"
                  "ed \xC3\xA8 subito sera.\n\n"
                  "\xE2\x80\x94 quasimodo.example/salvatore "
                  "NnugSzTjtVAewIS+Z/iJhUPeFDkO/"
                  "5QQ2i5ddnGITLlC+EhfLW9oJKONrMouFSQU0xMcXxj99ihAQwaqP3ZekRwNtIc=\n");
    ASSERT_EQ(poem.error, "");
    EXPECT_EQ(poem.text, "Ognuno sta solo sul cuor della terra\ntrafitto da un raggio di sole:\n\n"
                         "ed \xC3\xA8 subito sera.\n");
    ASSERT_EQ(poem.signatures.size(), 1u);
    EXPECT_EQ(poem.signatures[0].keyName, "quasimodo.example/salvatore");
    EXPECT_EQ(poem.signatures[0].keyId, 0x367ba04bu);
    EXPECT_EQ(poem.signatures[0].signature.size(), 64u);
}

TEST(SignedNote, NotesThatBreakAByteRuleAreRefused)
{
    std::string signature = "\xE2\x80\x94 log " + base64Encode(std::string(68, 'x')) + "\n";
    const std::string cases[] = {
        std::string(text) + signature,                             // no empty line
        std::string(text) + "\n",                                  // no signatures
        std::string(text) + "\n" + signature + "\n",               // a blank after them
        std::string(text) + "\n" + "- log AAAAAAA=\n",             // a hyphen, not an em dash
        std::string(text) + "\n" + "\xE2\x80\x94 log\n",           // no signature
        std::string(text) + "\n" + "\xE2\x80\x94  log AAAAAAAA\n", // an empty name
        std::string(text) + "\n" + "\xE2\x80\x94 log AAAA\n",      // under 5 bytes
        std::string(text) + "\n" + "\xE2\x80\x94 log AAAAAAA\n",   // not padded base64
        std::string(text) + "\n" + signature.substr(0, signature.size() - 1), // no last LF
        "a\tb\n\n" + signature,                                               // a tab
        "a\rb\n\n" + signature,                                               // a carriage return
        "za\xBF\n\n" + signature,                                             // not UTF-8
        std::string(text) + "\n" +
            [&] {
                std::string many;
                for (std::size_t i = 0; i <= maxNoteSignatures; ++i)
                    many += signature;
                return many;
            }(),
    };
    for (const std::string &note : cases)
        EXPECT_NE(parseNote(note).error, "") << note;
    // The text may hold empty lines: the last one divides it from the signatures.
    ParsedNote poem = parseNote("raz\n\ndwa\n\n" + signature);
    ASSERT_EQ(poem.error, "");
    EXPECT_EQ(poem.text, "raz\n\ndwa\n");
}

TEST(SignedNote, KeyNamesAndVerifierKeysThatBreakTheirRulesAreRefused)
{
    for (std::string_view name : {"", "a b", "a+b",
                                  "a\xC2\xA0"
                                  "b",
                                  "a\xE3\x80\x80"
                                  "b",
                                  "a\tb"})
        EXPECT_FALSE(isValidKeyName(name)) << name;
    EXPECT_TRUE(isValidKeyName("świadek.example.edu/w1"));

    KeyHandle key = newKey();
    std::string vkey = formatVerifierKey(*noteVerifierOf(key, "log.example", ed25519NoteType));
    std::string id = vkey.substr(12, 8);
    std::string upper = id;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string cases[] = {
        "log.example+" + id,                                   // no key
        "log.example+" + id.substr(1) + "+" + vkey.substr(21), // 7 digits
        "log.exampl+" + id + "+" + vkey.substr(21),            // another name's ID
        "log.example+" + id + "+" + base64Encode("\x01" + std::string(31, 'k')), // short key
        "log.example+" + id + "+" + base64Encode("\x02" + rawPublicKey(key)),    // ECDSA type
        "+" + id + "+" + vkey.substr(21),                                        // no name
    };
    for (const std::string &bad : cases)
        EXPECT_FALSE(parseVerifierKey(bad)) << bad;
    if (upper != id) {
        EXPECT_FALSE(parseVerifierKey("log.example+" + upper + "+" + vkey.substr(21)));
    }
    EXPECT_TRUE(parseVerifierKey(vkey));
}

} // namespace
