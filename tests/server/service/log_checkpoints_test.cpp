// The log's checkpoints on a real database: signed by the receipt key under
// the origin over the stored tree, at once after a quiet spell and then at
// most once a minute unless at the deadline, never twice for one size,
// handed to the hook once stored, and shown with the witnesses' lines.

#include "server/base/file.hpp"
#include "server/service/log_checkpoints.hpp"
#include "server/tlog/note.hpp"
#include "server/tlog/treehead.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>

using namespace server;

namespace
{

constexpr UnixMicros minute = 60'000'000;

class LogCheckpointsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LoadedKey generated = generateKey();
        ASSERT_TRUE(generated.key) << generated.error;
        ASSERT_EQ(writePrivateKey(generated.key, keyPath), "");
        verifier = *noteVerifierOf(generated.key, origin, ed25519NoteType);
        OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
        ASSERT_TRUE(opened.store) << opened.error;
        ASSERT_EQ(opened.store->startChain(loadPrivateKey(keyPath).key).error, "");
        writer.emplace(std::move(*opened.store));
        OpenedStore own = ReportStore::open(path, OpenMode::readWriteExisting);
        ASSERT_TRUE(own.store) << own.error;
        log.emplace(std::move(*own.store), loadPrivateKey(keyPath).key, origin);
        ASSERT_EQ(log->start(), "");
        log->setOnSigned(
            [this](const StoredCheckpoint &signedOne) { handed.push_back(signedOne); });
    }

    void store(int count)
    {
        std::vector<NewReport> reports(std::size_t(count),
                                       NewReport{std::string(64, 'a'), 5, "", Channel::https});
        ASSERT_EQ(writer->appendReports(reports).error, "");
        TreeHeadRead tree = writer->readTreeHead();
        ASSERT_EQ(tree.error, "");
        roots[tree.size] = tree.root;
    }

    // The size of the published checkpoint, after its signature is checked.
    std::uint64_t publishedSize()
    {
        ParsedNote note = parseNote(log->published());
        EXPECT_EQ(note.error, "");
        EXPECT_FALSE(note.signatures.empty());
        EXPECT_EQ(checkSignature(verifier, note.text, note.signatures.at(0)).check,
                  SignatureCheck::genuine);
        ParsedTreeHead head = parseTreeHeadText(note.text);
        EXPECT_TRUE(head.head) << head.error;
        EXPECT_EQ(head.head->origin, origin);
        EXPECT_EQ(head.head->root, roots.at(head.head->size));
        return head.head->size;
    }

    TempFolder temp{"zglos-log-checkpoints"};
    const std::string path = (temp.path() / "reports.sqlite").string();
    const std::string keyPath = (temp.path() / "receipt.key").string();
    const std::string origin = "zgloszenia.example.org/etap-2";
    NoteVerifier verifier;
    std::optional<ReportStore> writer;
    std::optional<LogCheckpoints> log;
    std::vector<StoredCheckpoint> handed;
    std::map<std::uint64_t, TreeHash> roots; // of each size stored
};

TEST_F(LogCheckpointsTest, SignsAGrownTreeAtOnceThenAtMostOnceAMinuteAndAtTheDeadline)
{
    const UnixMicros t = 1'766'000'000'000'000;
    EXPECT_EQ(log->signIfGrown(t, false), "");
    EXPECT_EQ(log->published(), ""); // an empty tree has no checkpoint
    store(2);
    EXPECT_EQ(log->signIfGrown(t, false), "");
    EXPECT_EQ(publishedSize(), 2u);
    store(3);
    EXPECT_EQ(log->signIfGrown(t + minute - 1, false), "");
    EXPECT_EQ(publishedSize(), 2u);
    EXPECT_EQ(log->signIfGrown(t + minute, false), "");
    EXPECT_EQ(publishedSize(), 5u);
    store(1);
    EXPECT_EQ(log->signIfGrown(t + minute + 1, true), "");
    EXPECT_EQ(publishedSize(), 6u);
    // The tree did not grow: the last checkpoint stays the newest.
    EXPECT_EQ(log->signIfGrown(t + 10 * minute, true), "");
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[0].size, 2u);
    EXPECT_EQ(handed[2].size, 6u);
    EXPECT_EQ(handed[2].note, log->published());
    CheckpointRead stored = writer->readCheckpoint();
    ASSERT_TRUE(stored.checkpoint);
    EXPECT_EQ(stored.checkpoint->note, handed[2].note);
    EXPECT_EQ(stored.checkpoint->signedAt, t + minute + 1);

    // The consistency proof a witness needs from the first to the newest.
    ConsistencyRead proof = log->consistencyProof(2, 6);
    ASSERT_EQ(proof.error, "");
    ParsedTreeHead first = parseTreeHeadText(parseNote(handed[0].note).text);
    EXPECT_TRUE(consistencyHolds(2, 6, proof.proof, first.head->root, writer->readTreeHead().root));
}

TEST_F(LogCheckpointsTest, ShowsTheWitnessesLinesAndGoesOnFromTheStoredOneAfterARestart)
{
    store(3);
    ASSERT_EQ(log->signIfGrown(1, false), "");
    std::string note = log->published();
    LoadedKey witness = generateKey();
    ASSERT_TRUE(witness.key) << witness.error;
    std::string line =
        cosignatureLine(parseNote(note).text, witness.key, "swiadek.example.org", 1'766'000'000);
    ASSERT_NE(line, "");
    ASSERT_EQ(log->storeCosignature(3, "swiadek.example.org", line), "");
    EXPECT_EQ(log->published(), note + line);

    OpenedStore again = ReportStore::open(path, OpenMode::readWriteExisting);
    ASSERT_TRUE(again.store) << again.error;
    log.emplace(std::move(*again.store), loadPrivateKey(keyPath).key, origin);
    ASSERT_EQ(log->start(), "");
    EXPECT_EQ(log->published(), note + line);
    // Within the minute after the stored one, as before the restart.
    store(1);
    ASSERT_EQ(log->signIfGrown(2, false), "");
    EXPECT_EQ(publishedSize(), 3u);
    ASSERT_EQ(log->signIfGrown(1 + minute, false), "");
    EXPECT_EQ(publishedSize(), 4u);
}

} // namespace

namespace
{

// The deadline's statement names the tree of the reports received by then,
// and that tree has a checkpoint of its own unless a larger one came first.
TEST_F(LogCheckpointsTest, SignsTheDeadlinesStatementNamingTheTreeOfTheReportsInTime)
{
    ZonedTime deadline = *parseZonedTime("2026-03-28T23:59:59+01:00");
    store(3);
    ASSERT_EQ(log->signIfGrown(1, false), "");
    store(2);
    TreeHash inTime = roots.at(5);
    store(1); // stamped after the deadline, stored before the statement
    ASSERT_EQ(log->signDeadline(5, deadline, 2), "");
    EXPECT_EQ(publishedSize(), 5u);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1].size, 5u);

    WholeFile file = readWholeFile(AT_FDCWD, deadlineStatementPathFor(path), 4096, false);
    ASSERT_EQ(file.failure, ReadFailure::none);
    ParsedNote statement = parseNote(file.bytes);
    ASSERT_EQ(statement.error, "");
    ASSERT_EQ(statement.signatures.size(), 1u);
    EXPECT_EQ(checkSignature(verifier, statement.text, statement.signatures[0]).check,
              SignatureCheck::genuine);
    EXPECT_EQ(statement.text, deadlineStatementText(origin, deadline, 5, inTime));
    std::string prefix =
        "zglos-termin-dziennika-1\n" + origin + "\ntermin 2026-03-28T23:59:59+01:00\n5\n";
    ASSERT_TRUE(statement.text.starts_with(prefix)) << statement.text;
    std::string rootLine = statement.text.substr(prefix.size());
    ASSERT_TRUE(rootLine.ends_with("\n"));
    EXPECT_EQ(parseHashLine(rootLine.substr(0, rootLine.size() - 1)), inTime);

    // A larger checkpoint signed before the deadline's: none for the
    // smaller tree, the statement all the same.
    ASSERT_EQ(log->signIfGrown(2 + minute, false), "");
    EXPECT_EQ(publishedSize(), 6u);
    ASSERT_EQ(log->signDeadline(5, deadline, 3 + minute), "");
    EXPECT_EQ(publishedSize(), 6u);
    EXPECT_EQ(handed.size(), 3u);
    EXPECT_NE(log->signDeadline(7, deadline, 4 + minute), "");
}

} // namespace
