// The checkpoint: the block as documented (held to the one made with the
// openssl command line), read back after an e-mail or a web page had it,
// refused when changed, and held against a chain.

#include "evidence_fixtures.hpp"

#include "server/evidence/checkpoint.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// The checkpoint make-fixtures.sh signed.
Checkpoint fixtureCheckpoint()
{
    // The deadline is in seconds with its zone offset, 7200 for +02:00, while the moment of
    // signing is in microseconds: 2022-03-28T08:00:00.25Z, the morning after. 1236 is the number
    // of the last report covered and 2 the count of reports; the two are separate because numbers
    // may have gaps.
    return {fixtureKeyIdentifier, {1648418399, 7200}, 1236, 2,
            fixtureLinks()[2],    1648454400250000,   true};
}

// Changes the first occurrence only. Text that is not found fails the test but comes back
// unchanged, since replace at npos would throw. EXPECT is used because ASSERT cannot return from a
// function that gives a value.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(Checkpoint, IsTheDocumentedBlockThatOpensslSigned)
{
    std::string block = fixtureText("checkpoint.txt");
    // Ed25519 signatures are deterministic, so the same key and fields must give the same block,
    // signature included, and a plain comparison is enough.
    EXPECT_EQ(signCheckpoint(fixturePrivateKey(), fixtureCheckpoint()), block);
    ReadCheckpoint read = readSignedCheckpoint(block);
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.checkpoint, fixtureCheckpoint());
    EXPECT_EQ(checkCheckpointSignature(fixturePublicKey(), read), "");

    // A checkpoint over no reports has last number and count 0 and the chain's first link, which
    // still ties it to the key.
    Checkpoint atDeadline = fixtureCheckpoint();
    atDeadline.madeAfterwards = false;
    atDeadline.lastNumber = 0;
    atDeadline.count = 0;
    atDeadline.link = firstLink(fixtureKeyIdentifier);
    std::string made = signCheckpoint(fixturePrivateKey(), atDeadline);
    ReadCheckpoint again = readSignedCheckpoint(made);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.checkpoint, atDeadline);
    EXPECT_EQ(checkCheckpointSignature(fixturePublicKey(), again), "");
    std::istringstream lines(made);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 72u) << line;
}

TEST(Checkpoint, SurvivesAnEmailOrAWebPage)
{
    std::string block = fixtureText("checkpoint.txt");
    std::string crlf, quoted, trailing;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        crlf += line + "\r\n";
        quoted += "> " + line + "\n";
        trailing += line + "  \t\n";
    }
    // Each variant must yield the same fields and a signature that still verifies, so carriage
    // returns, quote marks, trailing blanks and the text around the block must not count as part
    // of what was signed.
    for (const std::string &text :
         {crlf, quoted, trailing,
          "Dzień dobry,\npunkt kontrolny etapu:\n\n" + block + "\nJury\n"}) {
        ReadCheckpoint read = readSignedCheckpoint(text);
        ASSERT_EQ(read.error, "") << text;
        EXPECT_EQ(read.checkpoint, fixtureCheckpoint());
        EXPECT_EQ(checkCheckpointSignature(fixturePublicKey(), read), "") << text;
    }
}

TEST(Checkpoint, AChangedLineIsRefused)
{
    std::string block = fixtureText("checkpoint.txt");
    std::string link = fixtureLinks()[2];
    std::string otherLink = link;
    otherLink[0] = otherLink[0] == '0' ? '1' : '0';
    // Each edit keeps the layout valid, so it is the signature that must catch it. The second
    // change of deadline names the same moment, 21:59:59 UTC, in another zone: the offset as
    // written is signed too. The last edit alters the signature itself.
    std::pair<std::string, std::string> edits[] = {
        {"ostatnie-zgloszenie: 1236", "ostatnie-zgloszenie: 1237"},
        {"liczba-zgloszen: 2", "liczba-zgloszen: 3"},
        {"ogniwo: " + link, "ogniwo: " + otherLink},
        {"termin: 2022-03-27T23:59:59+02:00", "termin: 2022-03-28T23:59:59+02:00"},
        {"termin: 2022-03-27T23:59:59+02:00", "termin: 2022-03-27T21:59:59+00:00"},
        {"wykonano: 2022-03-28T08:00:00.250000Z", "wykonano: 2022-03-28T07:00:00.250000Z"},
        {"wykonano-pozniej: tak", "wykonano-pozniej: nie"},
        {"podpis: uFo9", "podpis: uFo8"},
    };
    for (const auto &[from, to] : edits) {
        ReadCheckpoint read = readSignedCheckpoint(replaced(block, from, to));
        ASSERT_EQ(read.error, "") << to;
        EXPECT_NE(checkCheckpointSignature(fixturePublicKey(), read).find("nie pasuje"),
                  std::string::npos)
            << to;
    }
    // An untouched block held against a freshly made key gets another message, which names the
    // signing key by the start of its fingerprint.
    ReadCheckpoint read = readSignedCheckpoint(block);
    EXPECT_NE(checkCheckpointSignature(generateKey().key, read).find("innym kluczem (aa0c 849a"),
              std::string::npos);
}

TEST(Checkpoint, SaysWhyTextIsNoCheckpoint)
{
    std::string block = fixtureText("checkpoint.txt");
    // The error is a fragment looked for in the message. A missing line, a word for a number,
    // another format number, a lost space after a colon and an answer other than tak or nie share
    // one message about the layout, while a signature one character short gets its own.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "brak wiersza „-----POCZATEK PUNKTU KONTROLNEGO ZGLOS-----”"},
        {block.substr(0, block.find("-----KONIEC")), "brak wiersza „-----KONIEC"},
        {replaced(block, "liczba-zgloszen: 2\n", ""), "inny układ wierszy"},
        {replaced(block, "liczba-zgloszen: 2", "liczba-zgloszen: dwa"), "inny układ wierszy"},
        {replaced(block, "zglos-punkt-kontrolny-1", "zglos-punkt-kontrolny-2"),
         "inny układ wierszy"},
        {replaced(block, "klucz: ", "klucz:"), "inny układ wierszy"},
        {replaced(block, "wykonano-pozniej: tak", "wykonano-pozniej: moze"), "inny układ wierszy"},
        {replaced(block, "podpis: DGQ", "podpis: DG"), "podpis punktu kontrolnego jest uszkodzony"},
        // Two blocks, even two copies of one: which was published is not
        // the reader's to pick.
        {block + block, "więcej niż jeden punkt kontrolny"},
        {block + "\n> " + replaced(block, "\n", "\n> "), "więcej niż jeden punkt kontrolny"},
    };
    for (const Case &c : cases) {
        ReadCheckpoint read = readSignedCheckpoint(c.text);
        EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
    }
}

TEST(Checkpoint, HeldAgainstAChainNamesWhatDiffers)
{
    std::vector<std::string> links = fixtureLinks();
    std::vector<LinkedReport> chain = {{fixtureReport1(), links[1]}, {fixtureReport2(), links[2]}};
    // This link is no hash at all, which shows that links after the checkpoint's last report are
    // not compared.
    LinkedReport later = {fixtureReport2(), "0"};
    later.facts.number = 1240;
    Checkpoint checkpoint = fixtureCheckpoint();
    EXPECT_EQ(compareWithCheckpoint(checkpoint, chain), "");
    chain.push_back(later); // reports after the checkpoint change nothing in it
    EXPECT_EQ(compareWithCheckpoint(checkpoint, chain), "");

    // A checkpoint over nothing agrees with a chain that has reports, because it is marked as made
    // afterwards. A count of 1 beside last number 0 contradicts itself and is refused.
    Checkpoint empty = checkpoint;
    empty.lastNumber = empty.count = 0;
    empty.link = links[0];
    EXPECT_EQ(compareWithCheckpoint(empty, chain), "");
    empty.count = 1;
    EXPECT_NE(compareWithCheckpoint(empty, chain), "");

    // There are still two reports, 1234 and 1240, so the count alone would not show that 1236 is
    // gone.
    std::vector<LinkedReport> without1236 = {chain[0], chain[2]};
    EXPECT_EQ(compareWithCheckpoint(checkpoint, without1236),
              "brak zgłoszenia nr 1236, ostatniego w punkcie kontrolnym");
    std::vector<LinkedReport> oneAdded = {chain[0], chain[0], chain[1]};
    EXPECT_EQ(compareWithCheckpoint(checkpoint, oneAdded),
              "do zgłoszenia nr 1236 włącznie jest 3 zgłoszeń, a punkt kontrolny podaje 2");
    // After one signed at the deadline (2022-03-27T21:59:59Z), an HTTPS
    // report received by then was added later; an SMS one was imported.
    Checkpoint atDeadline = checkpoint;
    atDeadline.madeAfterwards = false;
    // The first two times are one microsecond apart, on either side of the end of the deadline's
    // second. The SMS is earlier than both and still accepted, so the rule rests on the channel as
    // well as on the time.
    struct Added {
        const char *channel;
        UnixMicros received;
        bool refused;
    } added[] = {
        {"https", 1648418399999999, true},
        {"https", 1648418400000000, false},
        {"sms", 1648418000000000, false},
    };
    for (const Added &a : added) {
        std::vector<LinkedReport> withAdded = {chain[0], chain[1], chain[2]};
        withAdded[2].facts.channel = a.channel;
        withAdded[2].facts.received = a.received;
        std::string madeAtDeadline = compareWithCheckpoint(atDeadline, withAdded);
        EXPECT_EQ(madeAtDeadline.find("zgłoszenie nr 1240 (https, 2022-03-27T21:59:59.999999Z) "
                                      "przyjęto do terminu") == 0,
                  a.refused)
            << madeAtDeadline;
        EXPECT_EQ(madeAtDeadline.empty(), !a.refused) << madeAtDeadline;
        // The same lists pass against the checkpoint marked as made afterwards, even the one with
        // the HTTPS report that arrived in time.
        EXPECT_EQ(compareWithCheckpoint(checkpoint, withAdded), "") << a.channel;
    }

    std::vector<LinkedReport> otherLink = chain;
    otherLink[1].link = links[1];
    EXPECT_NE(compareWithCheckpoint(checkpoint, otherLink).find("ogniwo zgłoszenia nr 1236"),
              std::string::npos);

    // The history alone, which a server checks before it numbers another
    // report: what came after the checkpoint is not its concern.
    std::vector<LinkedReport> withAdded = {chain[0], chain[1], chain[2]};
    withAdded[2].facts.channel = "https";
    withAdded[2].facts.received = 1648418399999999;
    EXPECT_NE(compareWithCheckpoint(atDeadline, withAdded), "");
    EXPECT_EQ(compareHistory(atDeadline, withAdded), "");
    EXPECT_EQ(compareHistory(checkpoint, without1236),
              compareWithCheckpoint(checkpoint, without1236));
    EXPECT_NE(compareHistory(checkpoint, otherLink), "");
    // Only report 1234 is left here, so the checkpoint's last report is missing from the history.
    EXPECT_NE(compareHistory(checkpoint, std::span(chain).first(1)), "");
}

TEST(Checkpoint, CoversTheReportsStoredByItsMoment)
{
    // Deadline 2022-03-27T21:59:59Z; a report of that second is in time.
    constexpr std::int64_t deadline = 1648418399;
    constexpr UnixMicros inTime = 1648418399999999, late = 1648418400000000,
                         early = 1648418000000000;
    // In these cases the count at the deadline runs to the last report received in time, taking in
    // late ones before it, while the count afterwards stops at the first late one. For early,
    // late, inTime that gives 3 and 1.
    struct Case {
        const char *what;
        std::vector<UnixMicros> received; // in number order
        std::size_t atDeadline;
        std::size_t afterwards;
    } cases[] = {
        {"none", {}, 0, 0},
        {"all in time", {early, inTime}, 2, 2},
        {"all late", {late, late}, 0, 0},
        {"late ones after", {early, inTime, late}, 2, 2},
        // Two reports crossing on their way to the disk: the one in time,
        // stored after a late one, is still covered at the deadline.
        {"crossed at the deadline", {early, late, inTime}, 3, 1},
        // SMS imported after the stage: stored last, received early.
        {"imported afterwards", {early, late, late, early, early}, 5, 1},
    };
    for (const Case &c : cases) {
        std::vector<LinkedReport> chain;
        for (UnixMicros received : c.received) {
            ReceiptFacts facts = fixtureReport1();
            facts.number = static_cast<std::int64_t>(chain.size()) + 10;
            facts.received = received;
            // Each link is one letter repeated 64 times, a new letter for each position. The links
            // tell the reports apart without being hashes; the expected counts rest on times and
            // order.
            chain.push_back({facts, std::string(64, static_cast<char>('a' + chain.size()))});
        }
        EXPECT_EQ(coveredAtDeadline(chain, deadline), c.atDeadline) << c.what;
        EXPECT_EQ(coveredAfterwards(chain, deadline), c.afterwards) << c.what;
    }
}

TEST(Checkpoint, OfACoveredChainIsItsLastReportAndLink)
{
    std::vector<std::string> links = fixtureLinks();
    std::vector<LinkedReport> chain = {{fixtureReport1(), links[1]}, {fixtureReport2(), links[2]}};
    Checkpoint made =
        checkpointOf(fixtureKeyIdentifier, chain, {1648418399, 7200}, 1648454400250000, true);
    EXPECT_EQ(made, fixtureCheckpoint());
    EXPECT_EQ(compareWithCheckpoint(made, chain), "");

    // An empty span has no last report to take a link from, so the checkpoint gets the first link
    // of the key identifier.
    Checkpoint none = checkpointOf(fixtureKeyIdentifier, std::span(chain).first(0),
                                   {1648418399, 7200}, 1648418401000000, false);
    EXPECT_EQ(none.lastNumber, 0);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.link, links[0]);
    EXPECT_FALSE(none.madeAfterwards);
    // Signed at the deadline over none, while the chain has reports in time.
    EXPECT_EQ(compareWithCheckpoint(none, chain).find("zgłoszenie nr 1234 (https"), 0u);
}

} // namespace
