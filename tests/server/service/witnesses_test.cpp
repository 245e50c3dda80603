// The witnesses serve asks, against our real witnesses on loopback ports:
// each new checkpoint reaches every witness that is up while another is
// down, a witness back after failures is asked again within the longest
// wait, a restarted server catches up from the size the witness gives, and
// a witness that saw another history (a rollback, a fork) raises the alarm
// without its record being touched.

#include "server/service/witnesses.hpp"

#include "../net/witness_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace server;
using namespace witness_fixture;
namespace net = boost::asio;

namespace
{

// Waits, a bounded time, until `holds`; false when it never did.
template <class Condition> bool eventually(Condition holds)
{
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A loopback port nothing listens on, as a witness that is down leaves it:
// bound and held, so that no other socket is given it while the test runs,
// but not listening, so that connections to it are refused. A witness may
// come back on it (its acceptor reuses the address) while it is held.
class ClosedPort
{
public:
    ClosedPort() : socket_(io_)
    {
        socket_.open(net::ip::tcp::v4());
        socket_.set_option(net::socket_base::reuse_address(true));
        socket_.bind({net::ip::make_address("127.0.0.1"), 0});
    }
    unsigned short port() const { return socket_.local_endpoint().port(); }

private:
    net::io_context io_;
    net::ip::tcp::socket socket_;
};

class WitnessesTest : public ::testing::Test
{
protected:
    // Witnesses over `witnesses` for `log`'s proofs, keeping what they give.
    std::unique_ptr<Witnesses> ask(
        std::vector<WitnessAddress> witnesses, TestLog &log,
        std::function<std::int64_t()> now = [] { return 1; })
    {
        // The log is built before and not changed while they run.
        ConsistencyProofs proofs = [&log](std::uint64_t oldSize, std::uint64_t newSize) {
            return consistencyProof(log.tree, oldSize, newSize);
        };
        CosignatureKept kept = [this](const Cosignature &cosignature) {
            std::lock_guard lock(mutex);
            this->kept.push_back(cosignature);
        };
        return std::make_unique<Witnesses>(std::move(witnesses), *trust.context, proofs, kept,
                                           timing, std::move(now));
    }
    std::vector<Cosignature> keptSoFar()
    {
        std::lock_guard lock(mutex);
        return kept;
    }
    // What whenCosigned gives, within 20 s.
    std::vector<Cosignature> cosignedWithin(Witnesses &witnesses, std::uint64_t size,
                                            std::chrono::milliseconds bound)
    {
        auto promise = std::make_shared<std::promise<std::vector<Cosignature>>>();
        witnesses.whenCosigned(size, bound, [promise](std::vector<Cosignature> cosignatures) {
            promise->set_value(std::move(cosignatures));
        });
        std::future<std::vector<Cosignature>> answer = promise->get_future();
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "whenCosigned did not answer in 20 s";
            return {};
        }
        return answer.get();
    }

    TempFolder folder{"witnesses"};
    WitnessTrust trust = witnessTrust("");
    WitnessTiming timing{{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)},
                         std::chrono::milliseconds(20),
                         std::chrono::milliseconds(40)};
    std::mutex mutex;
    std::vector<Cosignature> kept;
};

TEST_F(WitnessesTest, everyWitnessUpCosignsEachCheckpointWhileOthersAreDownOrSilent)
{
    TestLog log(10);
    LoopbackWitness up(folder.path(), "w1", {log.verifier()}, false);
    KeyHandle downKey = std::move(generateKey().key);
    ClosedPort closed;
    WitnessAddress down =
        *parseWitnessAddress("http://127.0.0.1:" + std::to_string(closed.port()) + "=" +
                             formatVerifierKey(*noteVerifierOf(downKey, "w2", cosignatureNoteType)))
             .address;
    // And one that takes connections and never answers, within a minute.
    net::io_context silentContext;
    net::ip::tcp::acceptor silentAcceptor(silentContext, {net::ip::make_address("127.0.0.1"), 0});
    KeyHandle silentKey = std::move(generateKey().key);
    WitnessAddress silent =
        *parseWitnessAddress(
             "http://127.0.0.1:" + std::to_string(silentAcceptor.local_endpoint().port()) + "=" +
             formatVerifierKey(*noteVerifierOf(silentKey, "w3", cosignatureNoteType)))
             .address;
    timing.timeouts.exchange = std::chrono::minutes(1);
    std::unique_ptr<Witnesses> witnesses = ask({up.address(), down, silent}, log);
    for (std::uint64_t size : {3, 5, 8})
        witnesses->checkpointSigned(size, log.checkpoint(size));

    ASSERT_TRUE(eventually([&] { return witnesses->status()[0].cosignedSize == 8; }));
    std::vector<Cosignature> cosignatures = cosignedWithin(*witnesses, 8, timing.longestRetry);
    ASSERT_EQ(cosignatures.size(), 1u);
    EXPECT_EQ(cosignatures[0].witness, "w1");
    ParsedNote note = parseNote(log.text(8) + "\n" + cosignatures[0].line);
    ASSERT_EQ(note.signatures.size(), 1u) << note.error;
    EXPECT_EQ(checkSignature(up.verifier(), log.text(8), note.signatures[0]).check,
              SignatureCheck::genuine);
    for (const Cosignature &each : keptSoFar())
        EXPECT_EQ(each.witness, "w1");
    EXPECT_EQ(up.state().latest(std::string(origin)).head->size, 8u);

    std::vector<WitnessFigures> status = witnesses->status();
    EXPECT_EQ(status[0].cosignedAt, up.now.load());
    EXPECT_TRUE(status[0].error.empty()) << status[0].error;
    EXPECT_EQ(status[1].cosignedSize, 0u);
    EXPECT_NE(status[1].error.find("połączenie odrzucone"), std::string::npos) << status[1].error;
    EXPECT_TRUE(witnesses->alarm().empty());
}

TEST_F(WitnessesTest, aWitnessBackAfterFailuresIsAskedAgainWithinTheLongestWait)
{
    TestLog log(10);
    KeyHandle key = std::move(generateKey().key);
    ClosedPort closed;
    unsigned short port = closed.port();
    WitnessAddress address =
        *parseWitnessAddress("http://127.0.0.1:" + std::to_string(port) + "=" +
                             formatVerifierKey(*noteVerifierOf(key, "w1", cosignatureNoteType)))
             .address;
    // Each failure is stamped with the next count: errorAt counts them.
    std::atomic<std::int64_t> stamps{0};
    std::unique_ptr<Witnesses> witnesses = ask({address}, log, [&] { return ++stamps; });
    witnesses->checkpointSigned(3, log.checkpoint(3));
    witnesses->checkpointSigned(5, log.checkpoint(5));
    // Twelve failures take half a second at 40 ms each; waits doubling
    // without a bound from 20 ms would take 40 s, past the 20 s it waits.
    ASSERT_TRUE(eventually([&] { return witnesses->status()[0].errorAt >= 12; }));

    LoopbackWitness back(folder.path(), "w1", {log.verifier()}, false, port, std::move(key));
    ASSERT_TRUE(eventually([&] { return witnesses->status()[0].cosignedSize == 5; }));
    EXPECT_TRUE(witnesses->status()[0].error.empty());
    // Only the newest checkpoint was sent once it was back.
    ASSERT_EQ(keptSoFar().size(), 1u);
    EXPECT_EQ(keptSoFar()[0].size, 5u);
}

TEST_F(WitnessesTest, aRestartedServerCatchesUpFromTheSizeTheWitnessGives)
{
    TestLog log(10);
    LoopbackWitness witness(folder.path(), "w1", {log.verifier()}, false);
    {
        std::unique_ptr<Witnesses> before = ask({witness.address()}, log);
        before->checkpointSigned(5, log.checkpoint(5));
        ASSERT_TRUE(eventually([&] { return before->status()[0].cosignedSize == 5; }));
    }
    // A new serve knows of no cosignature: it sends old 0, the witness says 5.
    std::unique_ptr<Witnesses> after = ask({witness.address()}, log);
    after->checkpointSigned(8, log.checkpoint(8));
    ASSERT_TRUE(eventually([&] { return after->status()[0].cosignedSize == 8; }));
    EXPECT_TRUE(after->alarm().empty());
    EXPECT_EQ(witness.state().latest(std::string(origin)).head->size, 8u);
}

TEST_F(WitnessesTest, aWitnessThatSawAnotherHistoryRaisesTheAlarm)
{
    struct Case {
        const char *what;
        int leaves;
        int forkAt; // -1: the same entries
        std::uint64_t size;
    };
    const Case cases[] = {
        {"an older copy of the database", 10, -1, 6},
        {"a fork below the size cosigned, grown past it", 10, 4, 10},
        {"a fork at the size cosigned", 10, 4, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder caseFolder{"witnesses-alarm"};
        TestLog log(10);
        LoopbackWitness witness(caseFolder.path(), "w1", {log.verifier()}, false);
        {
            std::unique_ptr<Witnesses> first = ask({witness.address()}, log);
            first->checkpointSigned(8, log.checkpoint(8));
            ASSERT_TRUE(eventually([&] { return first->status()[0].cosignedSize == 8; }));
        }
        kept.clear();
        TestLog other(c.leaves, log.sameKey(), c.forkAt);
        testing::internal::CaptureStderr();
        std::unique_ptr<Witnesses> witnesses = ask({witness.address()}, other);
        witnesses->checkpointSigned(c.size, other.checkpoint(c.size));
        bool alarmed = eventually([&] { return !witnesses->alarm().empty(); });
        std::string journal = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(alarmed);

        EXPECT_NE(journal.find("ALARM: świadek w1"), std::string::npos) << journal;
        EXPECT_NE(journal.find("Przyjmowanie zgłoszeń wstrzymane"), std::string::npos) << journal;
        std::vector<WitnessFigures> status = witnesses->status();
        EXPECT_EQ(status[0].alarm, witnesses->alarm());
        EXPECT_EQ(status[0].cosignedSize, 0u);
        EXPECT_TRUE(keptSoFar().empty());
        // The witness still holds the history it cosigned.
        EXPECT_EQ(witness.state().latest(std::string(origin)).head->root, *treeRoot(log.tree, 8));
        // The deadline's wait does not wait for a witness in alarm.
        EXPECT_TRUE(cosignedWithin(*witnesses, c.size, std::chrono::minutes(5)).empty());
    }
}

} // namespace
