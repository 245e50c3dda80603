// The Merkle tree of a transparency log, as RFC 6962 (section 2.1) defines
// it: a leaf hashes as SHA-256(0x00 || leaf), a node as SHA-256(0x01 || left
// || right), and a tree of n leaves splits at the largest power of two below
// n. From the hashes of the tree's complete subtrees it makes the tree's
// root, the audit path of a leaf and the consistency proof between two
// sizes, and it checks such proofs.
//
// The hashes are read through SubtreeHashes, so that whoever keeps the log
// (the report store, a test's memory) keeps them as it likes; every answer
// reads O(log² n) of them at most, never the leaves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace server
{

using TreeHash = std::array<unsigned char, 32>;

// SHA-256(0x00 || leaf).
TreeHash leafHash(std::string_view leaf);

// SHA-256(0x01 || left || right).
TreeHash nodeHash(const TreeHash &left, const TreeHash &right);

// The root of the tree of no leaves: SHA-256 of nothing.
TreeHash emptyTreeHash();

// The stored hashes of a log's complete subtrees: the one at `level` and
// `index` covers leaves [index·2^level, (index+1)·2^level), so level 0 holds
// the leaf hashes.
class SubtreeHashes
{
public:
    virtual ~SubtreeHashes() = default;

    // The hash, or nothing when it could not be read (the reader keeps why).
    virtual std::optional<TreeHash> subtree(unsigned level, std::uint64_t index) = 0;
};

// The root of the first `size` leaves; nothing when a hash could not be read.
std::optional<TreeHash> treeRoot(SubtreeHashes &hashes, std::uint64_t size);

// The audit path of leaf `index` in the tree of `size` leaves (index <
// size), from the leaf's sibling up to a child of the root.
std::optional<std::vector<TreeHash>> inclusionProof(SubtreeHashes &hashes, std::uint64_t index,
                                                    std::uint64_t size);

// The consistency proof from the tree of `oldSize` leaves to that of
// `newSize` (oldSize <= newSize); empty when oldSize is 0 or the sizes are
// equal.
std::optional<std::vector<TreeHash>> consistencyProof(SubtreeHashes &hashes, std::uint64_t oldSize,
                                                      std::uint64_t newSize);

// True when `proof` shows the leaf hashing to `leaf` at `index` in the tree
// of `size` leaves whose root is `root`.
bool inclusionHolds(const TreeHash &leaf, std::uint64_t index, std::uint64_t size,
                    std::span<const TreeHash> proof, const TreeHash &root);

// True when `proof` shows the tree of `oldSize` leaves with root `oldRoot`
// to be the start of the tree of `newSize` leaves with root `newRoot`. Equal
// sizes need an empty proof and equal roots; an old size of 0 an empty proof.
bool consistencyHolds(std::uint64_t oldSize, std::uint64_t newSize, std::span<const TreeHash> proof,
                      const TreeHash &oldRoot, const TreeHash &newRoot);

// A log's subtree hashes kept in memory, every level of them: for tests, and
// for a log small enough to rebuild.
class MemoryTree : public SubtreeHashes
{
public:
    void append(std::string_view leaf);
    std::uint64_t size() const { return levels_.empty() ? 0 : levels_[0].size(); }
    std::optional<TreeHash> subtree(unsigned level, std::uint64_t index) override;

private:
    std::vector<std::vector<TreeHash>> levels_;
};

} // namespace server
