// The log's Merkle tree in the database: every report of a chained database
// is a leaf, in number order (leaf index = the report's place in that order,
// number − 1 in every database our programs wrote, as numbers are given one
// by one and reports are never deleted), and the leaf is the report's
// receipt text under the chain's key (evidence/receipt.hpp). The hashes of
// the tree's complete subtrees sit in tree_hashes, written in the commit
// that stores the report, so that a root, an audit path or a consistency
// proof reads O(log² n) rows. A database without a chain has no tree: its
// reports have no receipt text to be leaves of. Included only inside
// server/store/.
#pragma once

#include "server/store/records.hpp"
#include "server/store/sqlite.hpp"
#include "server/store/statement.hpp"
#include "server/tlog/merkle.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace server
{

// The statements every write runs on the tree, prepared once a connection.
struct TreeStatements {
    explicit TreeStatements(sqlite3 *database)
        : size(database, "SELECT coalesce(max(idx) + 1, 0) FROM tree_hashes WHERE level = 0"),
          read(database, "SELECT hash FROM tree_hashes WHERE level = ? AND idx = ?"),
          insert(database, "INSERT INTO tree_hashes (level, idx, hash) VALUES (?, ?, ?)")
    {
    }

    // SQLITE_OK once all are prepared.
    int prepared() const
    {
        for (int result : {size.prepared(), read.prepared(), insert.prepared()}) {
            if (result != SQLITE_OK)
                return result;
        }
        return SQLITE_OK;
    }

    Statement size;
    Statement read;
    Statement insert;
};

// The stored hashes, read one row a subtree within the caller's transaction.
class StoredTree : public SubtreeHashes
{
public:
    explicit StoredTree(Statement &read) : read_(read) {}

    std::optional<TreeHash> subtree(unsigned level, std::uint64_t index) override;

    // SQLITE_OK, or why the last read failed; a missing row is SQLITE_CORRUPT.
    int failure() const { return failure_; }

private:
    Statement &read_;
    int failure_ = SQLITE_OK;
};

// The tree's right edge: its size and the hash of each complete subtree
// along its end, all a new leaf needs. Read anew in every write
// transaction, as the chain's tail is, since another process (import-sms
// beside serve) may have grown the tree since this one's last commit.
class TreeEdge
{
public:
    // Reads the size and the edge as the open transaction sees them.
    int read(TreeStatements &statements);

    // Stores `leaf` as leaf number size() and every subtree it completes.
    int append(TreeStatements &statements, std::string_view leaf);

    std::uint64_t size() const { return size_; }

private:
    std::uint64_t size_ = 0;
    // edge_[level]: the subtree of 2^level leaves at the end, when bit
    // `level` of size_ is set.
    std::vector<TreeHash> edge_;
};

// Builds the tree of a chained database whose tree is empty over every
// report it holds, in number order, within the open write transaction; for
// a database chained before the tree, and for a chain just started over
// reports stored without one. Nothing for a database without a chain.
int buildTreeOfStoredReports(sqlite3 *database);

// ReportStore::readTreeHead.
TreeHeadRead readTreeHeadOf(sqlite3 *database, std::optional<std::uint64_t> size);

// ReportStore::readConsistencyProof.
ConsistencyRead readConsistencyProofOf(sqlite3 *database, std::uint64_t oldSize,
                                       std::uint64_t newSize);

// ReportStore::readInclusion.
InclusionRead readInclusionOf(sqlite3 *database, std::int64_t number, std::uint64_t size);

} // namespace server
