// The log's tree in the reports database, on real SQLite files: its root
// and proofs are those of a tree held in memory over the same receipt
// texts, after the file is opened again, after another process (import-sms)
// stored reports between two of ours (whose links hold too), and after a
// database chained before the tree (as the sqlite3 command line leaves it)
// is migrated.

#include "server/evidence/chain.hpp"
#include "server/evidence/receipt.hpp"
#include "server/store/storage.hpp"
#include "server/tlog/merkle.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace server;

namespace
{

const std::string checksumA(64, 'a');
const std::string checksumB = std::string(63, '0') + "f";

class TreeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LoadedKey generated = generateKey();
        ASSERT_TRUE(generated.key) << generated.error;
        keyId = keyIdentifier(generated.key);
        ASSERT_EQ(writePrivateKey(generated.key, keyPath), "");
    }

    ReportStore openChained()
    {
        OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
        EXPECT_TRUE(opened.store) << opened.error;
        LoadedKey key = loadPrivateKey(keyPath);
        EXPECT_TRUE(key.key) << key.error;
        EXPECT_EQ(opened.store->startChain(std::move(key.key)).error, "");
        return std::move(*opened.store);
    }

    // Appends `count` reports in one commit and the same leaves to `expected`.
    void append(ReportStore &store, int count)
    {
        std::vector<NewReport> reports;
        for (int i = 0; i < count; ++i)
            reports.push_back({i % 2 ? checksumA : checksumB, ++clock, "192.0.2.1",
                               i % 3 ? Channel::https : Channel::sms});
        AppendResult stored = store.appendReports(reports);
        ASSERT_EQ(stored.error, "");
        for (std::size_t i = 0; i < reports.size(); ++i)
            expected.append(leafOf(stored.numbers[i], reports[i]));
    }

    std::string leafOf(std::int64_t number, const NewReport &report)
    {
        return receiptText(keyId, {number, report.received,
                                   std::string(channelName(report.channel)), report.sha256});
    }

    // The stored tree answers as the memory one: root, every audit path of
    // the newest tree, and the consistency proof from each smaller size.
    void expectSameTree(ReportStore &store)
    {
        TreeHeadRead head = store.readTreeHead();
        ASSERT_EQ(head.error, "");
        ASSERT_EQ(head.size, expected.size());
        ASSERT_EQ(head.root, *treeRoot(expected, expected.size()));
        for (std::uint64_t index = 0; index < head.size; ++index) {
            InclusionRead inclusion = store.readInclusion(std::int64_t(index) + 1, 0);
            ASSERT_EQ(inclusion.error, "") << index;
            EXPECT_EQ(inclusion.index, index);
            EXPECT_TRUE(inclusionHolds(leafHash(inclusion.leaf), index, head.size, inclusion.path,
                                       head.root))
                << index;
            EXPECT_EQ(inclusion.path, *inclusionProof(expected, index, head.size)) << index;
        }
        for (std::uint64_t old = 0; old <= head.size; ++old) {
            ConsistencyRead proof = store.readConsistencyProof(old, head.size);
            ASSERT_EQ(proof.error, "") << old;
            EXPECT_TRUE(
                consistencyHolds(old, head.size, proof.proof, *treeRoot(expected, old), head.root))
                << old;
        }
    }

    TempFolder temp{"zglos-tree"};
    const std::string path = (temp.path() / "reports.sqlite").string();
    const std::string keyPath = (temp.path() / "receipt.key").string();
    std::string keyId;
    MemoryTree expected;
    UnixMicros clock = 1'766'000'000'000'000;
};

TEST_F(TreeTest, GrowsAsTheMemoryTreeOverTheReceiptTextsAndKeepsItAcrossReopening)
{
    {
        ReportStore store = openChained();
        TreeHeadRead empty = store.readTreeHead();
        EXPECT_EQ(empty.size, 0u);
        EXPECT_EQ(empty.root, emptyTreeHash());
        // Batches of uneven sizes cross the powers of two at every place.
        for (int count : {1, 1, 2, 3, 1, 7, 1, 16})
            append(store, count);
        expectSameTree(store);
    }
    ReportStore store = openChained();
    expectSameTree(store);
    append(store, 5);
    expectSameTree(store);
}

// The store keeps the chain's end between its own commits; each time
// another connection has written, it reads the end anew.
TEST_F(TreeTest, TakesTheChainsEndAnewAfterAnotherProcessStoredReports)
{
    ReportStore ours = openChained();
    append(ours, 3);
    append(ours, 1);
    // import-sms beside serve: a connection of its own, without the key.
    OpenedStore importer = ReportStore::open(path, OpenMode::readWriteExisting);
    ASSERT_TRUE(importer.store) << importer.error;
    append(*importer.store, 2);
    append(ours, 1);
    append(ours, 2);
    append(*importer.store, 4);
    append(ours, 3);
    expectSameTree(ours);
    expectSameTree(*importer.store);
    ChainRead chain = ours.readChain();
    ASSERT_EQ(chain.error, "");
    std::vector<LinkedReport> linked;
    for (const ChainRow &row : chain.rows) {
        ASSERT_TRUE(row.facts && row.link) << row.number;
        linked.push_back({*row.facts, *row.link});
    }
    EXPECT_EQ(linked.size(), expected.size());
    EXPECT_EQ(checkChain(keyId, linked), std::nullopt);
}

TEST_F(TreeTest, ADatabaseWithoutAChainHasNoTreeUntilItsChainStarts)
{
    OpenedStore opened = ReportStore::open(path, OpenMode::readWrite);
    ASSERT_TRUE(opened.store) << opened.error;
    std::vector<NewReport> before{{checksumA, 10, "", Channel::https},
                                  {checksumB, 11, "", Channel::sms}};
    ASSERT_EQ(opened.store->appendReports(before).error, "");
    EXPECT_EQ(opened.store->readTreeHead().size, 0u);
    EXPECT_NE(opened.store->readInclusion(1, 0).error, "");
    opened.store.reset();

    // The chain's start makes the tree over the reports stored before it.
    ReportStore store = openChained();
    expected.append(leafOf(1, before[0]));
    expected.append(leafOf(2, before[1]));
    append(store, 3);
    expectSameTree(store);
}

TEST_F(TreeTest, MigratesADatabaseChainedBeforeTheTreeLeavingTheChainAsItWas)
{
    ChainRead chainBefore;
    {
        ReportStore store = openChained();
        for (int count : {4, 2, 5})
            append(store, count);
        chainBefore = store.readChain();
        ASSERT_EQ(chainBefore.error, "");
    }
    // The file as the previous version left it: the same chain and reports,
    // no tree, schema version 3.
    std::string command = "sqlite3 '" + path +
                          "' 'DROP TABLE tree_hashes; DROP TABLE cosignatures; "
                          "DROP TABLE checkpoints; PRAGMA user_version = 3;'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    OpenedStore reader = ReportStore::open(path, OpenMode::readOnly);
    EXPECT_FALSE(reader.store);

    ReportStore store = openChained();
    ChainRead chainAfter = store.readChain();
    ASSERT_EQ(chainAfter.error, "");
    ASSERT_EQ(chainAfter.rows.size(), chainBefore.rows.size());
    for (std::size_t i = 0; i < chainBefore.rows.size(); ++i) {
        EXPECT_EQ(chainAfter.rows[i].facts, chainBefore.rows[i].facts);
        EXPECT_EQ(chainAfter.rows[i].link, chainBefore.rows[i].link);
        EXPECT_EQ(chainAfter.rows[i].signature, chainBefore.rows[i].signature);
    }
    expectSameTree(store);
    append(store, 3);
    expectSameTree(store);
}

TEST_F(TreeTest, RefusesProofsTheStoredTreeCannotGive)
{
    ReportStore store = openChained();
    append(store, 4);
    struct Case {
        std::int64_t number;
        std::uint64_t size;
    } cases[] = {{5, 0}, {3, 2}, {1, 5}};
    for (const Case &c : cases)
        EXPECT_NE(store.readInclusion(c.number, c.size).error, "") << c.number << " " << c.size;
    EXPECT_EQ(store.readInclusion(2, 2).path, *inclusionProof(expected, 1, 2));
    EXPECT_NE(store.readConsistencyProof(2, 5).error, "");
    EXPECT_NE(store.readConsistencyProof(3, 2).error, "");
}

TEST_F(TreeTest, KeepsOneCheckpointASizeWithItsWitnessesLines)
{
    ReportStore store = openChained();
    EXPECT_FALSE(store.readCheckpoint().checkpoint);
    ASSERT_EQ(store.storeCheckpoint(3, "log\n3\nAAA\n\n— log abc\n", 100), "");
    ASSERT_EQ(store.storeCheckpoint(5, "log\n5\nBBB\n\n— log def\n", 200), "");
    EXPECT_NE(store.storeCheckpoint(5, "log\n5\nCCC\n\n— log ghi\n", 300), "");
    ASSERT_EQ(store.storeCosignature(5, "w2", "— w2 second\n"), "");
    ASSERT_EQ(store.storeCosignature(5, "w1", "— w1 old\n"), "");
    ASSERT_EQ(store.storeCosignature(5, "w1", "— w1 new\n"), "");
    CheckpointRead latest = store.readCheckpoint();
    ASSERT_EQ(latest.error, "");
    ASSERT_TRUE(latest.checkpoint);
    EXPECT_EQ(latest.checkpoint->size, 5u);
    EXPECT_EQ(latest.checkpoint->note, "log\n5\nBBB\n\n— log def\n");
    EXPECT_EQ(latest.checkpoint->signedAt, 200);
    EXPECT_EQ(latest.checkpoint->cosignatures,
              (std::vector<std::string>{"— w1 new\n", "— w2 second\n"}));
    CheckpointRead older = store.readCheckpoint(3);
    ASSERT_TRUE(older.checkpoint);
    EXPECT_TRUE(older.checkpoint->cosignatures.empty());
}

} // namespace
