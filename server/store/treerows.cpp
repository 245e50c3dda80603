/*
 * Keeps a Merkle tree over the receipt texts of the stored reports, with a row for each complete
 * subtree, found by its level and index. A complete subtree's hash doesn't depend on later leaves,
 * so the root of an earlier, smaller tree can still be worked out from the same rows. TreeEdge
 * adds leaves: read loads the subtree hashes at the tree's right edge, and append then needs no
 * further lookups. The read functions take the tree's size first, check the request against it,
 * and compute roots and proofs through StoredTree, all in one read transaction so that size and
 * hashes belong to one state.
 */
#include "server/store/treerows.hpp"

#include "server/base/plural.hpp"
#include "server/evidence/receipt.hpp"

#include <cassert>
#include <cstring>

namespace server
{

// The subtree at `level` and `index` covers 2^level leaves from index * 2^level on: level 2, index
// 1 is leaves 4 to 7. An empty result puts the reason in failure_; a found hash leaves failure_ as
// it was, so failure() means something only after an empty result.
std::optional<TreeHash> StoredTree::subtree(unsigned level, std::uint64_t index)
{
    read_.bind(1, std::int64_t(level));
    read_.bind(2, std::int64_t(index));
    int result = read_.step();
    std::optional<TreeHash> hash;
    if (result == SQLITE_ROW) {
        std::string bytes = read_.text(0);
        // emplace() engages the optional before the sizes are compared, so a blob of the wrong
        // length has to disengage it again, or it would pass for a hash.
        if (bytes.size() == hash.emplace().size())
            std::memcpy(hash->data(), bytes.data(), bytes.size());
        else
            hash.reset();
    }
    // The statement is shared between lookups, and SQLite refuses to bind to one that was stepped
    // and not reset.
    read_.reset();
    // A subtree the tree's size says is there and is not, or is not a hash,
    // is a damaged file.
    if (!hash)
        failure_ = result == SQLITE_ROW || result == SQLITE_DONE ? SQLITE_CORRUPT : result;
    return hash;
}

// Must succeed before the first append. A failure can leave size_ set and edge_ half filled, so
// the edge is not to be used then.
int TreeEdge::read(TreeStatements &statements)
{
    size_ = 0;
    edge_.clear();
    Statement &select = statements.size;
    int result = select.step();
    if (result == SQLITE_ROW)
        size_ = std::uint64_t(select.integer(0));
    select.reset();
    if (result != SQLITE_ROW)
        return result;
    StoredTree stored(statements.read);
    // One slot a binary digit of the size, lowest first. For 6 leaves (110) slot 0 stays a
    // placeholder, slot 1 takes index 2 (leaves 4 and 5) and slot 2 takes index 0 (leaves 0 to 3).
    for (unsigned level = 0; (size_ >> level) != 0; ++level) {
        edge_.emplace_back();
        if ((size_ >> level & 1) == 0)
            continue;
        std::optional<TreeHash> hash = stored.subtree(level, (size_ >> level) - 1);
        if (!hash)
            return stored.failure();
        edge_.back() = *hash;
    }
    return SQLITE_OK;
}

// Works like adding one to a binary number, each carry joining two equal subtrees into their
// parent. size_ and edge_ change only once all the inserts have succeeded; rows inserted before a
// failure are not taken back here, which is left to the caller's transaction.
int TreeEdge::append(TreeStatements &statements, std::string_view leaf)
{
    Statement &insert = statements.insert;
    TreeHash hash = leafHash(leaf);
    std::uint64_t index = size_;
    unsigned level = 0;
    // Each subtree the leaf completes is stored, up to the first that is
    // still open: on average two rows a leaf.
    for (;;) {
        insert.bind(1, std::int64_t(level));
        insert.bind(2, std::int64_t(index));
        insert.bindBlob(3,
                        std::string_view(reinterpret_cast<const char *>(hash.data()), hash.size()));
        int result = insert.step();
        insert.reset();
        if (result != SQLITE_DONE)
            return result;
        // An even index is a left child whose right sibling isn't there yet, so the carry ends.
        // With 3 leaves stored, the new leaf 3 writes (0, 3), (1, 1) and (2, 0), and stops there
        // at index 0.
        if ((index & 1) == 0)
            break;
        assert(level < edge_.size() && (size_ >> level & 1) == 1);
        // The stored left sibling goes first: the node hash depends on the order of its children.
        hash = nodeHash(edge_[level], hash);
        index >>= 1;
        ++level;
    }
    if (edge_.size() <= level)
        edge_.resize(level + 1);
    // Slots below `level` keep their old hashes, but their digits in the new size are 0, so append
    // doesn't read them before they are filled again.
    edge_[level] = hash;
    ++size_;
    return SQLITE_OK;
}

// Without a chain key there is no tree to build, and that counts as success. No transaction is
// opened here, so the caller's has to make the build all or nothing.
int buildTreeOfStoredReports(sqlite3 *database)
{
    std::string keyIdentifier;
    Statement key(database, "SELECT key_id FROM chain_key");
    int result = key.step();
    if (result == SQLITE_ROW)
        keyIdentifier = key.text(0);
    if (result == SQLITE_DONE)
        return SQLITE_OK;
    if (result != SQLITE_ROW)
        return result;
    TreeStatements statements(database);
    TreeEdge edge;
    result = statements.prepared();
    if (result == SQLITE_OK)
        result = edge.read(statements);
    // Only an empty tree is built: leaves added twice would be another log.
    assert(result != SQLITE_OK || edge.size() == 0);
    Statement select(database,
                     "SELECT number, received_us, channel, sha256 FROM reports ORDER BY number");
    if (result == SQLITE_OK)
        result = select.step();
    // Leaves go in by report number, the order readInclusionOf relies on when it counts lower
    // numbers to find a leaf's index.
    for (; result == SQLITE_ROW; result = select.step()) {
        ReceiptFacts facts{select.integer(0), select.integer(1), select.text(2), select.text(3)};
        result = edge.append(statements, receiptText(keyIdentifier, facts));
        if (result != SQLITE_OK)
            return result;
    }
    return result == SQLITE_DONE ? SQLITE_OK : result;
}

namespace
{

// The tree's size as the open transaction sees it.
int readTreeSize(sqlite3 *database, std::uint64_t &size)
{
    // Leaf indexes start at 0, so a highest index of 4 means 5 leaves; coalesce turns the null
    // maximum of an empty table into 0.
    std::int64_t stored = 0;
    int result = queryInteger(
        database, "SELECT coalesce(max(idx) + 1, 0) FROM tree_hashes WHERE level = 0", stored);
    size = std::uint64_t(stored);
    return result;
}

std::string treeTooSmall(std::uint64_t stored, std::uint64_t asked)
{
    return "drzewo dziennika w bazie ma " +
           counted(std::int64_t(stored), CountForms{"liść", "liście", "liści"}) +
           ", a pytanie dotyczy drzewa o " + counted(std::int64_t(asked), leavesAfterOForms);
}

InclusionRead refusedInclusion(std::string reason)
{
    InclusionRead read;
    read.error = std::move(reason);
    return read;
}

} // namespace

// On a database failure `read.size` may already be filled in, so callers have to look at `error`
// first.
TreeHeadRead readTreeHeadOf(sqlite3 *database, std::optional<std::uint64_t> size)
{
    TreeHeadRead read;
    Transaction transaction(database, Transaction::reading);
    int result = transaction.began();
    if (result == SQLITE_OK)
        result = readTreeSize(database, read.size);
    if (result == SQLITE_OK && size && *size > read.size)
        return {0, {}, treeTooSmall(read.size, *size)};
    if (size)
        read.size = *size;
    Statement select(database, "SELECT hash FROM tree_hashes WHERE level = ? AND idx = ?");
    StoredTree stored(select);
    if (result == SQLITE_OK) {
        std::optional<TreeHash> root = treeRoot(stored, read.size);
        result = root ? SQLITE_OK : stored.failure();
        if (root)
            read.root = *root;
    }
    if (result != SQLITE_OK)
        read.error = failureReason(database, result);
    return read;
}

ConsistencyRead readConsistencyProofOf(sqlite3 *database, std::uint64_t oldSize,
                                       std::uint64_t newSize)
{
    // Equal sizes pass. The order is checked before the database is touched.
    if (oldSize > newSize)
        return {{},
                "dowód zgodności prowadzi od mniejszego drzewa do większego, a podano " +
                    std::to_string(oldSize) + " i " + std::to_string(newSize)};
    ConsistencyRead read;
    std::uint64_t size = 0;
    Transaction transaction(database, Transaction::reading);
    int result = transaction.began();
    if (result == SQLITE_OK)
        result = readTreeSize(database, size);
    if (result == SQLITE_OK && size < newSize)
        return {{}, treeTooSmall(size, newSize)};
    Statement select(database, "SELECT hash FROM tree_hashes WHERE level = ? AND idx = ?");
    StoredTree stored(select);
    if (result == SQLITE_OK) {
        auto proof = consistencyProof(stored, oldSize, newSize);
        result = proof ? SQLITE_OK : stored.failure();
        if (proof)
            read.proof = std::move(*proof);
    }
    if (result != SQLITE_OK)
        read.error = failureReason(database, result);
    return read;
}

InclusionRead readInclusionOf(sqlite3 *database, std::int64_t number, std::uint64_t size)
{
    InclusionRead read;
    Transaction transaction(database, Transaction::reading);
    int result = transaction.began();
    std::uint64_t stored = 0;
    if (result == SQLITE_OK)
        result = readTreeSize(database, stored);
    // Size 0 stands for the whole stored tree, whose size is known only inside this transaction.
    read.size = size == 0 ? stored : size;
    // The leaf's index is the report's place in number order.
    Statement report(database, "SELECT received_us, channel, sha256, "
                               "(SELECT count(*) FROM reports WHERE number < ?1), "
                               "(SELECT key_id FROM chain_key) FROM reports WHERE number = ?1");
    // ?1 appears twice in the query but is one parameter. Counting lower numbers allows for gaps:
    // among reports 10, 11 and 14, number 14 is leaf 2.
    report.bind(1, number);
    if (result == SQLITE_OK)
        result = report.step();
    if (result == SQLITE_DONE)
        return refusedInclusion("w bazie nie ma zgłoszenia nr " + std::to_string(number));
    if (result == SQLITE_ROW && report.isNull(4))
        return refusedInclusion("baza nie ma łańcucha ani drzewa dziennika (serve nie dostał "
                                "--receipt-key), więc nie ma dowodu włączenia");
    if (result == SQLITE_ROW) {
        ReceiptFacts facts{number, report.integer(0), report.text(1), report.text(2)};
        read.leaf = receiptText(report.text(4), facts);
        read.index = std::uint64_t(report.integer(3));
        result = SQLITE_OK;
    }
    // Two refusals share this test. With 8 leaves stored, size 4 and index 5 says the report is
    // outside that tree; size 10 says the stored tree is too small.
    if (result == SQLITE_OK && (read.size > stored || read.index >= read.size))
        return refusedInclusion(read.index >= read.size && read.size <= stored
                                    ? "zgłoszenie nr " + std::to_string(number) +
                                          " nie należy do drzewa o " +
                                          counted(std::int64_t(read.size), leavesAfterOForms)
                                    : treeTooSmall(stored, read.size));
    Statement select(database, "SELECT hash FROM tree_hashes WHERE level = ? AND idx = ?");
    StoredTree tree(select);
    // The stored leaf must be this report's: a tree built over other texts
    // would prove nothing about it.
    std::optional<TreeHash> leaf;
    if (result == SQLITE_OK) {
        leaf = tree.subtree(0, read.index);
        result = leaf ? SQLITE_OK : tree.failure();
    }
    if (result == SQLITE_OK && *leaf != leafHash(read.leaf))
        return refusedInclusion("liść nr " + std::to_string(read.index) +
                                " drzewa w bazie nie jest skrótem zgłoszenia nr " +
                                std::to_string(number) + ": baza jest uszkodzona");
    if (result == SQLITE_OK) {
        auto path = inclusionProof(tree, read.index, read.size);
        // The root comes from the same state as the path, so the two can be checked against each
        // other. If either is missing, `root` is empty and the one check below covers both.
        auto root = path ? treeRoot(tree, read.size) : std::nullopt;
        result = root ? SQLITE_OK : tree.failure();
        if (root) {
            read.path = std::move(*path);
            read.root = *root;
        }
    }
    if (result != SQLITE_OK)
        return refusedInclusion(failureReason(database, result));
    return read;
}

} // namespace server
