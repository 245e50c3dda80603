// Receipts: the signed text as documented (held to the signature openssl
// made over it), what a changed fact does to the signature, the code that
// carries it and the answer a contestant pastes back.

#include "evidence_fixtures.hpp"

#include "server/evidence/encoding.hpp"
#include "server/evidence/receipt.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// Follows a receipt both ways: a report's facts become a text, the text is signed, and the
// signature travels in a base32 code that is later decoded and joined with the pasted "Przyjęto"
// line to give the facts again. The tests start from one fixture report and the signature stored
// for it. Decoding a code and reading a pasted answer judge form only; a changed fact shows only
// when verifyReceipt is called with the public key. A pasted answer leaves sha256 empty in its
// facts, so the caller must fill it in before verifying.
TEST(ReceiptText, IsTheDocumentedLineThatOpensslSigned)
{
    // signReceipt and verifyReceipt below are given no key identifier, so their success also shows
    // that each works out this same one from its key.
    EXPECT_EQ(receiptText(fixtureKeyIdentifier, fixtureReport1()), fixtureText("receipt1.txt"));
    // Ed25519 signs deterministically: the same key and text, the same bytes.
    EXPECT_EQ(signReceipt(fixturePrivateKey(), fixtureReport1()), fixtureText("receipt1.sig"));
    EXPECT_TRUE(verifyReceipt(fixturePublicKey(), fixtureReport1(), fixtureText("receipt1.sig")));
}

TEST(ReceiptText, AnyChangedFactOrKeyFailsVerification)
{
    std::string signature = fixtureText("receipt1.sig");
    ReceiptFacts original = fixtureReport1();
    // Each change must really differ from the fixture, whose number is 1234: if the checksum
    // already ended in 9 or began with 8, that case would still verify and the test would fail.
    struct Case {
        const char *what;
        void (*change)(ReceiptFacts &);
    } cases[] = {
        {"number", [](ReceiptFacts &f) { f.number = 1235; }},
        {"number's digit", [](ReceiptFacts &f) { f.number = 234; }},
        {"microsecond", [](ReceiptFacts &f) { f.received += 1; }},
        {"second", [](ReceiptFacts &f) { f.received -= 1'000'000; }},
        {"channel", [](ReceiptFacts &f) { f.channel = "sms"; }},
        {"checksum's last digit", [](ReceiptFacts &f) { f.sha256.back() = '9'; }},
        {"checksum's first digit", [](ReceiptFacts &f) { f.sha256.front() = '8'; }},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so that a single change has to break the signature by
        // itself.
        ReceiptFacts changed = original;
        c.change(changed);
        EXPECT_FALSE(verifyReceipt(fixturePublicKey(), changed, signature)) << c.what;
    }
    EXPECT_FALSE(verifyReceipt(generateKey().key, original, signature)) << "another key";
    std::string flipped = signature;
    // Flips one bit and keeps the length, so the refusal cannot come from a size check.
    flipped[10] ^= 1;
    EXPECT_FALSE(verifyReceipt(fixturePublicKey(), original, flipped)) << "signature";
}

TEST(ReceiptCode, CarriesChannelMicrosecondsAndSignatureInGroupsOfEight)
{
    std::string signature = fixtureText("receipt1.sig");
    // Both sets of facts go with the same signature: packing and decoding only carry it, and
    // nothing here checks it against the facts.
    for (const ReceiptFacts &facts : {fixtureReport1(), fixtureReport2()}) {
        std::string code = receiptCode(facts, signature);
        // 70 bytes are 560 bits, or 112 base32 characters of 5 bits; 14 groups of eight need 13
        // dashes between them.
        ASSERT_EQ(code.size(), 112u + 13u);
        // Dashes stand at 8, 17, 26 and so on up to 116, one after each group but the last.
        for (std::size_t i = 8; i < code.size(); i += 9)
            EXPECT_EQ(code[i], '-') << code;
        std::string compactLower;
        for (char c : code) {
            if (c != '-')
                compactLower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // As printed, and as someone might type it: lower case, no dashes.
        for (const std::string &typed :
             {code, compactLower, "  " + code.substr(0, 40) + " " + code.substr(40) + "\t"}) {
            DecodedCode decoded = decodeReceiptCode(typed);
            ASSERT_EQ(decoded.error, "") << typed;
            EXPECT_EQ(decoded.channel, facts.channel);
            // The code holds only the part below a second; the whole seconds come from the time
            // shown in the "Przyjęto" line.
            EXPECT_EQ(decoded.microseconds, facts.received % 1'000'000);
            EXPECT_EQ(decoded.signature, signature);
        }
    }
}

TEST(ReceiptCode, TellsAMistypedOrForeignCodeApart)
{
    std::string code = receiptCode(fixtureReport1(), fixtureText("receipt1.sig"));
    // 70 bytes whose check byte is right but whose format is not 1.
    std::string otherFormat(69, '\x02');
    // The check byte is the first byte of the SHA-256 of the 69 bytes before it. It has to be
    // right here, or the code would be refused as mistyped before its format mattered.
    otherFormat += sha256Digest(otherFormat)[0];
    // The format byte 1, a channel byte, three bytes of microseconds and 64 of signature. The
    // three bytes read 16777215, above the largest possible 999999, and this too is refused as an
    // unknown format.
    std::string badMicroseconds = "\x01\x01\xff\xff\xff" + std::string(64, 'x');
    badMicroseconds += sha256Digest(badMicroseconds)[0];
    // Positions 20, 30 and 100 fall inside groups, not on dashes, and the replacement at 20 and
    // 100 is chosen to differ from the letter there. Cutting 9 characters drops a dash and a
    // group, leaving 104 of the 112.
    struct Case {
        std::string code;
        std::string error;
    } cases[] = {
        {code.substr(0, 20) + (code[20] == 'A' ? 'B' : 'A') + code.substr(21),
         "przepisany z błędem"},
        {code.substr(0, 100) + (code[100] == 'Q' ? 'R' : 'Q') + code.substr(101),
         "przepisany z błędem"},
        {code.substr(0, code.size() - 9), "znaków zamiast 112"},
        {code + "-AAAAAAAA", "znaków zamiast 112"},
        {code.substr(0, 30) + "8" + code.substr(31), "spoza liter A-Z i cyfr 2-7"},
        {code.substr(0, 30) + "=" + code.substr(31), "spoza liter A-Z i cyfr 2-7"},
        {base32Encode(otherFormat), "nieznany format"},
        {base32Encode(badMicroseconds), "nieznany format"},
        {"", "znaków zamiast 112"},
    };
    for (const Case &c : cases) {
        DecodedCode decoded = decodeReceiptCode(c.code);
        EXPECT_NE(decoded.error.find(c.error), std::string::npos)
            << c.code << ": " << decoded.error;
        // A refused code gives out no signature, not even a partly decoded one.
        EXPECT_EQ(decoded.signature, "");
    }
}

TEST(PastedReceipt, ReadsTheAnswerAsZglosShowsItOrAsRetyped)
{
    std::string code = receiptCode(fixtureReport1(), fixtureText("receipt1.sig"));
    std::string checksum = fixtureReport1().sha256;
    // The second answer below shows the checksum in both cases; it must be reported once, in lower
    // case.
    std::string upper = checksum;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string pasted;
        // Taken from "(po terminie)" in the line. It is not among the signed facts: the late
        // answer gives the same facts as the others and verifies.
        bool afterDeadline;
        std::vector<std::string> checksums;
    } cases[] = {
        {"Przyjęto 2022-03-27 21:59:58 UTC, zgłoszenie nr 1234\nPotwierdzenie: " + code + "\n",
         false,
         {}},
        {"rozwiazanie.cpp: " + checksum + "\n(kod QR)\nsmsto:+48600100200:zglaszam 2359 plik " +
             upper +
             "\nCzy wysłać przez Internet? [t/N] > t\nOK! Odpowiedź serwera: Przyjęto "
             "2022-03-27 21:59:58 UTC (po terminie), zgłoszenie nr 1234\r\n"
             "Potwierdzenie: " +
             code + "\r\n\r\nNaciśnij Enter...",
         true,
         {checksum}},
        {"  Przyjeto 2022-03-27 21:59:58 UTC, zgloszenie nr 1234  \n\n  Potwierdzenie:   " + code +
             "  ",
         false,
         {}},
    };
    for (const Case &c : cases) {
        PastedReceipt receipt = readPastedReceipt(c.pasted);
        ASSERT_EQ(receipt.error, "") << c.pasted;
        ReceiptFacts expected = fixtureReport1();
        // Checksums found in the pasted text are only reported in checksumsSeen; they are never
        // taken as the signed fact.
        expected.sha256.clear();
        EXPECT_EQ(receipt.facts, expected) << c.pasted;
        EXPECT_EQ(receipt.afterDeadline, c.afterDeadline);
        EXPECT_EQ(receipt.checksumsSeen, c.checksums);
        EXPECT_EQ(receipt.signature, fixtureText("receipt1.sig"));
        receipt.facts.sha256 = checksum;
        EXPECT_TRUE(verifyReceipt(fixturePublicKey(), receipt.facts, receipt.signature));
    }
}

TEST(PastedReceipt, AChangedDigitOnTheScreenFailsVerification)
{
    std::string code = receiptCode(fixtureReport1(), fixtureText("receipt1.sig"));
    // Each line is well formed, so reading it succeeds and only the signature can tell that it was
    // altered. The last one has lost a digit of its number.
    for (std::string line : {"Przyjęto 2022-03-27 21:59:57 UTC, zgłoszenie nr 1234",
                             "Przyjęto 2022-03-26 21:59:58 UTC, zgłoszenie nr 1234",
                             "Przyjęto 2022-03-27 21:59:58 UTC, zgłoszenie nr 1235",
                             "Przyjęto 2022-03-27 21:59:58 UTC, zgłoszenie nr 123"}) {
        PastedReceipt receipt = readPastedReceipt(line + "\nPotwierdzenie: " + code);
        ASSERT_EQ(receipt.error, "") << line;
        // With the right checksum filled in, the altered line is the only reason left for a
        // refusal.
        receipt.facts.sha256 = fixtureReport1().sha256;
        EXPECT_FALSE(verifyReceipt(fixturePublicKey(), receipt.facts, receipt.signature)) << line;
    }
}

TEST(PastedReceipt, SaysWhichLineIsMissingOrWrong)
{
    std::string code = receiptCode(fixtureReport1(), fixtureText("receipt1.sig"));
    std::string accepted = "Przyjęto 2022-03-27 21:59:58 UTC, zgłoszenie nr 1234\n";
    struct Case {
        std::string pasted;
        std::string error;
        // True only when a "Potwierdzenie" line is there but its code does not decode; a missing
        // line is not a damaged code.
        bool codeDamaged;
    } cases[] = {
        {"Potwierdzenie: " + code, "brak wiersza „Przyjęto", false},
        {accepted, "brak wiersza „Potwierdzenie: …”", false},
        {"Przyjęto 2022-02-30 21:59:58 UTC, zgłoszenie nr 1234\nPotwierdzenie: " + code,
         "brak wiersza „Przyjęto", false},
        {"Przyjęto 2022-03-27 21:59:58 UTC, zgłoszenie nr 0\nPotwierdzenie: " + code,
         "brak wiersza „Przyjęto", false},
        {"Przyjęto 2022-03-27 21:59:58 UTC, zgłoszenie nr 12a\nPotwierdzenie: " + code,
         "brak wiersza „Przyjęto", false},
        {accepted + "Potwierdzenie: " + code.substr(9), "znaków zamiast 112", true},
    };
    // An impossible date, the number 0 and a number with a letter make the line unrecognised, so
    // they are reported like a missing one.
    for (const Case &c : cases) {
        PastedReceipt receipt = readPastedReceipt(c.pasted);
        EXPECT_NE(receipt.error.find(c.error), std::string::npos) << receipt.error;
        EXPECT_EQ(receipt.codeDamaged, c.codeDamaged) << c.pasted;
    }
}

} // namespace
