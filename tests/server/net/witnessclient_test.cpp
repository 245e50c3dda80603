// The log's side of one add-checkpoint exchange, against our real witness
// on a loopback port over real TLS: each answer a witness gives comes back
// as its own outcome, a cosignature counts only under the configured key,
// and a witness that never answers or whose certificate no trusted CA
// issued is a failure, not a hang.

#include "server/net/witnessclient.hpp"

#include "witness_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

using namespace server;
using namespace witness_fixture;
namespace net = boost::asio;

namespace
{

TEST(WitnessAddressTest, readsUrlsAndKeysAsOrganizersWriteThem)
{
    KeyHandle key = std::move(generateKey().key);
    std::string witnessKey =
        formatVerifierKey(*noteVerifierOf(key, "swiadek.example.edu/w1", cosignatureNoteType));
    // Made from the same key as the witness's, so only the note type can be why it is refused.
    std::string logKey = formatVerifierKey(*noteVerifierOf(key, "log", ed25519NoteType));
    struct Case {
        std::string text;
        bool accepted;
        std::string host, port, target;
    };
    // A missing port becomes 443, a trailing slash in the path is not doubled before
    // add-checkpoint, and the brackets of an IPv6 host are stripped. Ports 0 and 65536 sit just
    // outside the valid range on either side.
    const Case cases[] = {
        {"https://swiadek.example.edu=" + witnessKey, true, "swiadek.example.edu", "443",
         "/add-checkpoint"},
        {"https://swiadek.example.edu:8443/tlog/=" + witnessKey, true, "swiadek.example.edu",
         "8443", "/tlog/add-checkpoint"},
        {"https://[2001:db8::1]:9443/w=" + witnessKey, true, "2001:db8::1", "9443",
         "/w/add-checkpoint"},
        {"http://127.0.0.1:9200=" + witnessKey, true, "127.0.0.1", "9200", "/add-checkpoint"},
        {"http://[::1]:9200=" + witnessKey, true, "::1", "9200", "/add-checkpoint"},
        // Without TLS only on loopback, as the witness itself listens.
        {"http://swiadek.example.edu=" + witnessKey, false, {}, {}, {}},
        {"http://192.0.2.7:80=" + witnessKey, false, {}, {}, {}},
        {"ftp://swiadek.example.edu=" + witnessKey, false, {}, {}, {}},
        {"https://swiadek.example.edu/?log=1=" + witnessKey, false, {}, {}, {}},
        {"https://user@swiadek.example.edu=" + witnessKey, false, {}, {}, {}},
        {"https://swiadek.example.edu:0=" + witnessKey, false, {}, {}, {}},
        {"https://swiadek.example.edu:65536=" + witnessKey, false, {}, {}, {}},
        {"https://[2001:db8::1=" + witnessKey, false, {}, {}, {}},
        {"https://swiadek.example.edu", false, {}, {}, {}},
        // A log's key is not a witness's: its cosignatures would never verify.
        {"https://swiadek.example.edu=" + logKey, false, {}, {}, {}},
    };
    for (const Case &c : cases) {
        ParsedWitnessAddress parsed = parseWitnessAddress(c.text);
        // Has to stop the test on a mismatch, since the checks below dereference the address.
        ASSERT_EQ(parsed.address.has_value(), c.accepted) << c.text << ": " << parsed.error;
        if (!c.accepted) {
            EXPECT_TRUE(parsed.error.starts_with("--witness ")) << parsed.error;
            continue;
        }
        EXPECT_EQ(parsed.address->host, c.host) << c.text;
        EXPECT_EQ(parsed.address->port, c.port) << c.text;
        EXPECT_EQ(parsed.address->target, c.target) << c.text;
        EXPECT_EQ(parsed.address->verifier.keyName, "swiadek.example.edu/w1");
    }
}

TEST(WitnessAddressTest, aListNamesEachWitnessOnce)
{
    KeyHandle one = std::move(generateKey().key), two = std::move(generateKey().key);
    std::string a = formatVerifierKey(*noteVerifierOf(one, "w1", cosignatureNoteType));
    std::string b = formatVerifierKey(*noteVerifierOf(two, "w2", cosignatureNoteType));
    // Both entries differ in URL, name and key; the two lists after this one each repeat one part,
    // first the key with its name, then the URL, and either is enough to refuse the whole list.
    ParsedWitnessList list =
        parseWitnessList("https://a.example.org=" + a + ",https://b.example.org/x=" + b);
    ASSERT_EQ(list.witnesses.size(), 2u) << list.error;
    EXPECT_EQ(list.witnesses[1].target, "/x/add-checkpoint");
    EXPECT_FALSE(parseWitnessList("https://a.example.org=" + a + ",https://b.example.org=" + a)
                     .error.empty());
    EXPECT_FALSE(parseWitnessList("https://a.example.org=" + a + ",https://a.example.org=" + b)
                     .error.empty());
    EXPECT_FALSE(parseWitnessList("").error.empty());
}

TEST(WitnessAnswerTest, aCosignatureCountsOnlyUnderTheWitnessKey)
{
    // No network here: the answer's status, content type and body are passed straight to the
    // reader, together with the checkpoint text that was sent.
    TestLog log(4);
    KeyHandle witnessKey = std::move(generateKey().key);
    NoteVerifier verifier = *noteVerifierOf(witnessKey, "w1", cosignatureNoteType);
    std::string text = log.text(4);
    std::string genuine = cosignatureLine(text, witnessKey, "w1", 1'800'000'123);
    KeyHandle otherKey = std::move(generateKey().key);
    std::string foreign = cosignatureLine(text, otherKey, "w9", 1'800'000'000);
    // A valid signature by the right key, but over the tree of 3 entries instead of 4. It must not
    // count, or a witness's old line could be passed off as one for the new checkpoint.
    std::string onAnotherText = cosignatureLine(log.text(3), witnessKey, "w1", 1'800'000'123);

    // The foreign line comes first, so the reader has to go past a line it cannot use to find the
    // witness's own.
    WitnessReply ok = readWitnessAnswer(200, "text/plain", foreign + genuine, verifier, text);
    ASSERT_EQ(ok.outcome, WitnessOutcome::cosigned) << ok.error;
    EXPECT_EQ(ok.cosignature, genuine); // the foreign line is not kept
    // The time is the one given when the line was signed, read back out of the cosignature.
    EXPECT_EQ(ok.cosignedAt, 1'800'000'123u);

    struct Case {
        const char *what;
        std::string body;
    };
    const Case refused[] = {
        {"another witness's only", foreign},
        {"the witness's key over another checkpoint", onAnotherText},
        {"not a signature line", "dziękuję\n"},
        {"nothing", ""},
    };
    // A 200 status alone proves nothing: each of these bodies must end as a failure with a reason,
    // and with no cosignature that a caller could store by mistake.
    for (const Case &c : refused) {
        WitnessReply reply = readWitnessAnswer(200, "text/plain", c.body, verifier, text);
        EXPECT_EQ(reply.outcome, WitnessOutcome::failed) << c.what;
        EXPECT_FALSE(reply.error.empty()) << c.what;
        EXPECT_TRUE(reply.cosignature.empty()) << c.what;
    }

    // The content type marks the body as the size the witness holds, from which the log can build
    // a fresh proof and try again.
    WitnessReply sized = readWitnessAnswer(409, "text/x.tlog.size", "7\n", verifier, text);
    EXPECT_EQ(sized.outcome, WitnessOutcome::conflict);
    EXPECT_EQ(sized.witnessSize, 7u);
    // A fork at the size it holds comes without a size to retry from.
    WitnessReply fork = readWitnessAnswer(409, "text/plain", "inny korzeń\n", verifier, text);
    EXPECT_EQ(fork.outcome, WitnessOutcome::conflict);
    EXPECT_FALSE(fork.witnessSize);
    EXPECT_EQ(readWitnessAnswer(503, "text/plain", "", verifier, text).outcome,
              WitnessOutcome::failed);
}

// Each test gets its own folder with a new CA and server certificate; the loopback witness keeps
// its database there too. The post helpers turn the asynchronous exchange into a plain call that
// returns the reply.
class WitnessClientTest : public ::testing::Test
{
protected:
    void SetUp() override { makeCertificates(folder.path()); }

    // Runs one exchange to its end on a private io_context. The log `from` supplies both the
    // signed checkpoint in the body and the bare text that the cosignature is checked against, so
    // the two must be of the same size. `caFile` chooses which authorities are trusted.
    WitnessReply post(const WitnessAddress &address, std::uint64_t oldSize,
                      const std::vector<TreeHash> &proof, TestLog &from, std::uint64_t size,
                      const std::string &caFile)
    {
        // Declared before the io_context and so destroyed after it: the exchange uses this context
        // by reference while it runs.
        WitnessTrust trust = witnessTrust(caFile);
        EXPECT_TRUE(trust.context) << trust.error;
        net::io_context io;
        std::optional<WitnessReply> reply;
        // The callback writes to a local by reference, which holds because io.run() below finishes
        // before this function returns.
        postCheckpoint(io, *trust.context, address,
                       addCheckpointBody(oldSize, proof, from.checkpoint(size)), from.text(size),
                       timeouts, [&](WitnessReply answer) { reply = std::move(answer); });
        io.run(); // until the exchange ends, within its deadlines
        EXPECT_TRUE(reply);
        return reply ? *reply : WitnessReply{};
    }
    // The usual case: trust the test CA that issued the witness's certificate.
    WitnessReply post(const WitnessAddress &address, std::uint64_t oldSize,
                      const std::vector<TreeHash> &proof, TestLog &from, std::uint64_t size)
    {
        return post(address, oldSize, proof, from, size, (folder.path() / "ca.pem").string());
    }

    TempFolder folder{"witnessclient"};
    // Not const, so that a test can shorten a deadline before it posts.
    WitnessTimeouts timeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};
};

// The steps share one witness and build on its record: it holds size 3 after the first post, the
// refused ones must leave that as it is, and the last moves it to 5.
TEST_F(WitnessClientTest, eachAnswerOfARealWitnessOverTlsIsItsOwnOutcome)
{
    TestLog log(10);
    TestLog stranger(10);
    stranger.name = "inne.example.org/etap-1";
    TestLog impostor(10); // our origin, another key
    LoopbackWitness witness(folder.path(), "w1", {log.verifier(), stranger.verifier()}, true);
    WitnessAddress address = witness.address();

    // The witness reads its clock from this value, which makes the time in the cosignature
    // predictable.
    witness.now = 1'800'000'100;
    // Nothing is recorded for this log yet, so the old size is 0 and the proof empty.
    WitnessReply first = post(address, 0, {}, log, 3);
    ASSERT_EQ(first.outcome, WitnessOutcome::cosigned) << first.error;
    EXPECT_EQ(first.cosignedAt, 1'800'000'100u); // the witness's own time, read out
    EXPECT_EQ(witness.state().latest(std::string(origin)).head->size, 3u);

    // Claims old size 0 while the witness holds 3; the conflict carries that 3 back.
    WitnessReply stale = post(address, 0, {}, log, 5);
    EXPECT_EQ(stale.outcome, WitnessOutcome::conflict) << stale.error;
    EXPECT_EQ(stale.witnessSize, 3u);

    // The old size is right this time, but the proof runs from 2 to 5 and so does not lead from
    // the tree of 3.
    WitnessReply badProof = post(address, 3, log.proof(2, 5), log, 5);
    EXPECT_EQ(badProof.outcome, WitnessOutcome::badProof) << badProof.error;

    // The entries and origin equal the real log's, so only the signature gives it away. The old
    // size of 0 is stale as well, yet the answer is about the signature, which is therefore judged
    // first.
    EXPECT_EQ(post(address, 0, {}, impostor, 5).outcome, WitnessOutcome::refusedSignature);
    TestLog unknown(10);
    unknown.name = "nieznany.example.org";
    EXPECT_EQ(post(address, 0, {}, unknown, 5).outcome, WitnessOutcome::unknownLog);

    // Succeeds from size 3 only because none of the refused posts changed the record.
    WitnessReply second = post(address, 3, log.proof(3, 5), log, 5);
    ASSERT_EQ(second.outcome, WitnessOutcome::cosigned) << second.error;
    EXPECT_EQ(witness.state().latest(std::string(origin)).head->size, 5u);
}

TEST_F(WitnessClientTest, aCosignatureUnderAnotherKeyThanConfiguredIsRefused)
{
    TestLog log(4);
    LoopbackWitness witness(folder.path(), "w1", {log.verifier()}, true);
    WitnessAddress address = witness.address();
    // The same name, the key of someone else: what a witness swapped behind
    // the organizers' back would sign with.
    address.verifier = *noteVerifierOf(generateKey().key, "w1", cosignatureNoteType);
    // The certificate and the exchange itself are in order, and the witness does cosign; the reply
    // fails only when its line is checked against the configured key.
    WitnessReply reply = post(address, 0, {}, log, 4);
    EXPECT_EQ(reply.outcome, WitnessOutcome::failed);
    EXPECT_NE(reply.error.find("kluczem"), std::string::npos) << reply.error;
}

TEST_F(WitnessClientTest, aWitnessThatNeverAnswersEndsAtTheDeadline)
{
    TestLog log(4);
    // Connections are taken by the kernel and never read.
    net::io_context silentContext;
    // Port 0 lets the kernel pick a free one. The acceptor listens as soon as it is built, so
    // connecting succeeds and it is the TLS handshake that waits for bytes that never come.
    net::ip::tcp::acceptor silent(silentContext, {net::ip::make_address("127.0.0.1"), 0});
    // Needed only to form an address that parses; nothing is ever signed with it.
    KeyHandle key = std::move(generateKey().key);
    WitnessAddress address =
        *parseWitnessAddress("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
                             "=" +
                             formatVerifierKey(*noteVerifierOf(key, "w1", cosignatureNoteType)))
             .address;
    // Cut from 10 seconds to keep the test short; the exchange deadline must fire even though the
    // connection itself was made.
    timeouts.exchange = std::chrono::milliseconds(300);
    WitnessReply reply = post(address, 0, {}, log, 4);
    EXPECT_EQ(reply.outcome, WitnessOutcome::failed);
    EXPECT_NE(reply.error.find("upłynął czas"), std::string::npos) << reply.error;
}

TEST_F(WitnessClientTest, aCertificateNoTrustedAuthorityIssuedIsRefused)
{
    TestLog log(4);
    LoopbackWitness witness(folder.path(), "w1", {log.verifier()}, true);
    // The system's authorities never issued the test CA's certificate.
    WitnessReply reply = post(witness.address(), 0, {}, log, 4, "");
    EXPECT_EQ(reply.outcome, WitnessOutcome::failed);
    EXPECT_NE(reply.error.find("TLS"), std::string::npos) << reply.error;
    // The handshake failed before any checkpoint could be handed over, so the witness has recorded
    // nothing for this log.
    EXPECT_FALSE(witness.state().latest(std::string(origin)).head);
}

} // namespace
