// The client's receipt check on answers the server's own code writes: the
// key, signature, code and "Przyjęto" line all come from zglos-serwer's
// evidence and answer code, so a rebuild of the signed text that drifts from
// the server's breaks these cases.
#include "client/receipt/receipt.hpp"

#include "server/evidence/keys.hpp"
#include "server/evidence/receipt.hpp"
#include "server/net/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{

using client::checkReceipt;
using client::ReceiptVerdict;

// 2022-03-27 21:59:58.012345 UTC and the next day, when the stage is over.
constexpr server::UnixMicros onTime = 1648418398012345;
// The LL suffix makes the product 64-bit: 86400 * 1000000 is 86,400,000,000 microseconds, which
// would overflow a 32-bit int.
constexpr server::UnixMicros dayLater = onTime + 86400LL * 1000000;
// In whole seconds, unlike the two times above, which are in microseconds. `onTime` lies in second
// 1648418398, one before the deadline.
constexpr std::int64_t deadline = 1648418399;

const std::string sum = "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";
// Differs from `sum` in the first hex digit only, so a check that skipped even that one character
// would show.
const std::string otherSum = "4a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";

// A fresh key pair for each object, so two stages in one test have different keys. `key` must stay
// declared before `publicPem`, because members are initialised in that order and the PEM text is
// made from the key.
struct Stage {
    server::KeyHandle key = server::generateKey().key;
    std::string publicPem = server::publicKeyPem(key);
};

server::ReceiptFacts facts(std::int64_t number, server::UnixMicros received,
                           const std::string &checksum = sum, const char *channel = "https")
{
    // The braces fill ReceiptFacts by position: number, time, channel, checksum. The parameters
    // come in another order, so that the channel, which few cases change, can be left out.
    return {number, received, channel, checksum};
}

// The body of the server's 200 answer to the report `stored`, with the
// receipt of `signed_` by `key` (the same report, unless a case forges it).
std::string answer(const server::KeyHandle &key, const server::ReceiptFacts &stored,
                   const server::ReceiptFacts &signed_)
{
    // The signature covers `signed_`, while the readable line below is written from `stored`. Only
    // the number and the time of `stored` go into the reply, so its checksum and channel can reach
    // the client through the signed code alone.
    std::string code = server::receiptCode(signed_, server::signReceipt(key, signed_));
    return server::acceptedReply(stored.number, stored.received, deadline, code).body;
}

std::string answer(const server::KeyHandle &key, const server::ReceiptFacts &stored)
{
    return answer(key, stored, stored);
}

TEST(ReceiptCheck, TheStageKeysReceiptOfThisReportIsGenuine)
{
    Stage stage;
    ASSERT_TRUE(stage.key);
    // The times cover both ends of a second: onTime - 12345 is exactly 1648418398.000000, and
    // adding 999999 gives its last microsecond. Neither a zero fraction nor the largest one may
    // upset the check.
    for (const server::ReceiptFacts &report :
         {facts(1, onTime), facts(1234, onTime - 12345), facts(987654321, dayLater),
          facts(7, onTime - 12345 + 999999)}) {
        SCOPED_TRACE(report.number);
        std::string body = answer(stage.key, report);
        EXPECT_EQ(checkReceipt(body, sum, stage.publicPem), ReceiptVerdict::genuine) << body;
    }
    std::string late = answer(stage.key, facts(5, dayLater));
    // Makes sure that the body really carries the late mark. Without it, the next check would only
    // repeat the plain form of the line.
    ASSERT_NE(late.find("(po terminie)"), std::string::npos);
    EXPECT_EQ(checkReceipt(late, sum, stage.publicPem), ReceiptVerdict::genuine);
}

TEST(ReceiptCheck, AReceiptForAnythingElseIsNotGenuine)
{
    Stage stage;
    Stage other;
    server::ReceiptFacts report = facts(42, onTime);
    std::string good = answer(stage.key, report);
    // Everything from the receipt line on, which leaves out the "Przyjęto" line. The "no Przyjęto
    // line" case uses it alone, the "unreadable" case puts a malformed line before it.
    std::string code = good.substr(good.find(server::receiptLinePrefix));
    std::string changedLetter = good;
    char &letter = changedLetter[changedLetter.size() - 20];
    // Always a real change: 'A' becomes 'B' and any other character becomes 'A'. The length stays
    // the same, so this case differs from the one where the code is cut short.
    letter = letter == 'A' ? 'B' : 'A';
    struct Case {
        const char *what;
        std::string body;
        std::string checksum;
    };
    // Each row breaks one link between the readable line, the checksum, the key and the signed
    // facts. For "another number" the line says 43 while the signature covers 42. For "another
    // second" the line is exactly 1,000,000 microseconds later than the signed time. In the SMS
    // row the visible number and time are right, and only the signed channel differs from "https".
    const Case cases[] = {
        {"another key", answer(other.key, report), sum},
        {"another checksum sent", good, otherSum},
        {"signed for another checksum", answer(stage.key, report, facts(42, onTime, otherSum)),
         sum},
        {"another number", answer(stage.key, facts(43, onTime), report), sum},
        {"another second", answer(stage.key, facts(42, onTime + 1000000), report), sum},
        {"an SMS report's receipt", answer(stage.key, report, facts(42, onTime, sum, "sms")), sum},
        {"a letter of the code changed", changedLetter, sum},
        {"the code cut short", good.substr(0, good.size() - 8), sum},
        {"no Przyjęto line", code, sum},
        {"Przyjęto line unreadable", "Przyjęto wczoraj, zgłoszenie nr 42\n" + code, sum},
    };
    // The untouched answer has to pass first. Otherwise a check that refused everything would
    // satisfy all the cases below.
    ASSERT_EQ(checkReceipt(good, sum, stage.publicPem), ReceiptVerdict::genuine);
    for (const Case &c : cases)
        EXPECT_EQ(checkReceipt(c.body, c.checksum, stage.publicPem), ReceiptVerdict::notGenuine)
            << c.what << ":\n"
            << c.body;
}

TEST(ReceiptCheck, LineEndsOfEitherKindAreRead)
{
    Stage stage;
    std::string body = answer(stage.key, facts(9, onTime));
    std::string crlf;
    // Rewrites each "\n" as "\r\n" and copies other bytes as they are, so UTF-8 letters survive.
    // The check below appends one more line end, which must not matter either.
    for (char c : body)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(checkReceipt(crlf + "\r\n", sum, stage.publicPem), ReceiptVerdict::genuine);
}

TEST(ReceiptCheck, AnAnswerWithoutReceiptLineHasNone)
{
    Stage stage;
    // An empty code makes the server leave out the receipt line. The verdict is then `missing`,
    // not `notGenuine`: nothing was there to check, and the user gets a different warning.
    std::string plain = server::acceptedReply(3, onTime, deadline, "").body;
    EXPECT_EQ(checkReceipt(plain, sum, stage.publicPem), ReceiptVerdict::missing);
    EXPECT_EQ(checkReceipt("", sum, stage.publicPem), ReceiptVerdict::missing);
}

TEST(ReceiptCheck, FingerprintIsTheOneTheServerShows)
{
    Stage stage;
    // The two sides start from different forms of one key: the client from the PEM text, the
    // server from the key's identifier. Users compare the printed results, so they must agree to
    // the character.
    EXPECT_EQ(client::keyFingerprint(stage.publicPem),
              server::keyFingerprint(server::keyIdentifier(stage.key)));
    // The begin and end lines are in place, but only 36 characters stand between them. The result
    // is an empty string, not a fingerprint of whatever could be read.
    EXPECT_EQ(client::keyFingerprint("-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcD"
                                     "QgAE\n-----END PUBLIC KEY-----\n"),
              "");
}

TEST(ReceiptCheck, VerdictLinesAreExact)
{
    EXPECT_EQ(client::receiptVerdictLine(ReceiptVerdict::genuine, "aa0c 849a 0c27 af9a"),
              "Potwierdzenie sprawdzone: podpisał je klucz etapu aa0c 849a 0c27 af9a.");
    EXPECT_EQ(client::receiptVerdictLine(ReceiptVerdict::notGenuine, "aa0c 849a 0c27 af9a"),
              "UWAGA: to potwierdzenie nie jest podpisane kluczem etapu aa0c 849a 0c27 af9a. "
              "Zachowaj zrzut ekranu i zgłoś to organizatorom.");
    // The fingerprint is passed here as well, but this line doesn't show it, since no signature
    // was there to compare with a key.
    EXPECT_EQ(client::receiptVerdictLine(ReceiptVerdict::missing, "aa0c 849a 0c27 af9a"),
              "UWAGA: serwer nie dał potwierdzenia. Zachowaj zrzut ekranu i zgłoś to "
              "organizatorom.");
}

} // namespace
