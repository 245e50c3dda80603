// The Merkle tree: roots, audit paths and consistency proofs made from the
// stored subtree hashes agree with the tree computed straight from its
// leaves, every proof made verifies, every proof altered in any one way
// does not, and a proof reads hashes in a number that grows as log² n.

#include "server/tlog/merkle.hpp"

#include "server/base/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>

using namespace server;

namespace
{

std::string leafText(std::uint64_t i)
{
    return "zgłoszenie " + std::to_string(i);
}

// RFC 6962's MTH(D[begin:end]) from the leaves themselves, as the text
// writes it: nothing stored, nothing shared with the code under test but
// the two hash functions.
TreeHash directRoot(std::uint64_t begin, std::uint64_t end)
{
    if (end - begin == 1)
        return leafHash(leafText(begin));
    std::uint64_t k = 1;
    while (k * 2 < end - begin)
        k *= 2;
    return nodeHash(directRoot(begin, begin + k), directRoot(begin + k, end));
}

std::string hex(const TreeHash &hash)
{
    return hexDigits(std::string_view(reinterpret_cast<const char *>(hash.data()), hash.size()));
}

MemoryTree treeOf(std::uint64_t size)
{
    MemoryTree tree;
    for (std::uint64_t i = 0; i < size; ++i)
        tree.append(leafText(i));
    return tree;
}

// Counts the hashes a proof reads, to hold it to its logarithmic bound.
class CountingReader : public SubtreeHashes
{
public:
    explicit CountingReader(SubtreeHashes &inner) : inner_(inner) {}
    std::optional<TreeHash> subtree(unsigned level, std::uint64_t index) override
    {
        ++reads;
        return inner_.subtree(level, index);
    }
    std::size_t reads = 0;

private:
    SubtreeHashes &inner_;
};

// A store that has lost a hash: the failure must come back, not a root.
class LosingReader : public SubtreeHashes
{
public:
    explicit LosingReader(SubtreeHashes &inner) : inner_(inner) {}
    std::optional<TreeHash> subtree(unsigned level, std::uint64_t index) override
    {
        if (level == 0 && index == 2)
            return std::nullopt;
        return inner_.subtree(level, index);
    }

private:
    SubtreeHashes &inner_;
};

TEST(MerkleTree, KnownHashesOfTheEmptyTreeAndOfALeafAndANode)
{
    EXPECT_EQ(hex(emptyTreeHash()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // SHA-256 of the single byte 0x00, and of 0x01 followed by 64 zero bytes.
    EXPECT_EQ(hex(leafHash("")),
              "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
    EXPECT_EQ(hex(nodeHash(TreeHash{}, TreeHash{})),
              "ae0798d0ecaed2b778eddebf18f071a561c53658c05e76cedecc27cafbdbc577");
    MemoryTree none;
    EXPECT_EQ(treeRoot(none, 0), emptyTreeHash());
}

TEST(MerkleTree, RootsAndProofsAgreeWithTheTreeComputedFromItsLeaves)
{
    constexpr std::uint64_t largest = 37;
    MemoryTree tree = treeOf(largest);
    for (std::uint64_t size = 1; size <= largest; ++size) {
        TreeHash root = directRoot(0, size);
        ASSERT_EQ(treeRoot(tree, size), root) << "size " << size;
        for (std::uint64_t index = 0; index < size; ++index) {
            auto proof = inclusionProof(tree, index, size);
            ASSERT_TRUE(proof);
            EXPECT_TRUE(inclusionHolds(leafHash(leafText(index)), index, size, *proof, root))
                << index << " of " << size;
        }
        for (std::uint64_t old = 0; old <= size; ++old) {
            auto proof = consistencyProof(tree, old, size);
            ASSERT_TRUE(proof);
            TreeHash oldRoot = old == 0 ? emptyTreeHash() : directRoot(0, old);
            EXPECT_TRUE(consistencyHolds(old, size, *proof, oldRoot, root))
                << old << " to " << size;
        }
    }
}

TEST(MerkleTree, AnAlteredInclusionProofFails)
{
    MemoryTree tree = treeOf(13);
    TreeHash root = directRoot(0, 13);
    for (std::uint64_t index : {0u, 5u, 8u, 12u}) {
        std::vector<TreeHash> proof = *inclusionProof(tree, index, 13);
        TreeHash leaf = leafHash(leafText(index));
        ASSERT_TRUE(inclusionHolds(leaf, index, 13, proof, root));
        EXPECT_FALSE(inclusionHolds(leafHash("inna treść"), index, 13, proof, root));
        EXPECT_FALSE(inclusionHolds(leaf, index ^ 1, 13, proof, root));
        // A size whose tree puts the leaf at another depth (sizes that only
        // differ past the leaf's subtrees may share its path: the checkpoint
        // binds the size to its root).
        EXPECT_FALSE(inclusionHolds(leaf, index, 26, proof, root));
        EXPECT_FALSE(inclusionHolds(leaf, index, 7, proof, root));
        EXPECT_FALSE(inclusionHolds(leaf, index, 13, proof, directRoot(0, 12)));
        EXPECT_FALSE(inclusionHolds(leaf, 13, 13, proof, root));
        for (std::size_t i = 0; i < proof.size(); ++i) {
            std::vector<TreeHash> changed = proof;
            changed[i][0] ^= 1;
            EXPECT_FALSE(inclusionHolds(leaf, index, 13, changed, root)) << "hash " << i;
        }
        std::vector<TreeHash> shorter(proof.begin(), proof.end() - 1);
        EXPECT_FALSE(inclusionHolds(leaf, index, 13, shorter, root));
        std::vector<TreeHash> longer = proof;
        longer.push_back(root);
        EXPECT_FALSE(inclusionHolds(leaf, index, 13, longer, root));
    }
}

TEST(MerkleTree, AnAlteredConsistencyProofFails)
{
    MemoryTree tree = treeOf(21);
    TreeHash newRoot = directRoot(0, 21);
    for (std::uint64_t old : {1u, 4u, 7u, 8u, 13u, 20u}) {
        std::vector<TreeHash> proof = *consistencyProof(tree, old, 21);
        TreeHash oldRoot = directRoot(0, old);
        ASSERT_TRUE(consistencyHolds(old, 21, proof, oldRoot, newRoot));
        EXPECT_FALSE(consistencyHolds(old, 21, proof, directRoot(0, old + 1), newRoot));
        EXPECT_FALSE(consistencyHolds(old, 21, proof, oldRoot, directRoot(0, 20)));
        EXPECT_FALSE(consistencyHolds(old + 1, 21, proof, oldRoot, newRoot));
        EXPECT_FALSE(consistencyHolds(old, 42, proof, oldRoot, newRoot));
        EXPECT_FALSE(consistencyHolds(old, 21, {}, oldRoot, newRoot));
        for (std::size_t i = 0; i < proof.size(); ++i) {
            std::vector<TreeHash> changed = proof;
            changed[i][31] ^= 0x80;
            EXPECT_FALSE(consistencyHolds(old, 21, changed, oldRoot, newRoot)) << "hash " << i;
        }
        std::vector<TreeHash> longer = proof;
        longer.push_back(newRoot);
        EXPECT_FALSE(consistencyHolds(old, 21, longer, oldRoot, newRoot));
    }
    // A fork: another tree of the same old size is not the start of this one.
    MemoryTree other;
    for (int i = 0; i < 8; ++i)
        other.append("inne " + std::to_string(i));
    EXPECT_FALSE(
        consistencyHolds(8, 21, *consistencyProof(tree, 8, 21), *treeRoot(other, 8), newRoot));
    // Equal sizes: equal roots and no proof; an older size of 0: no proof.
    EXPECT_TRUE(consistencyHolds(21, 21, {}, newRoot, newRoot));
    EXPECT_FALSE(consistencyHolds(21, 21, {}, directRoot(0, 20), newRoot));
    EXPECT_FALSE(consistencyHolds(21, 21, std::vector<TreeHash>{newRoot}, newRoot, newRoot));
    EXPECT_TRUE(consistencyHolds(0, 21, {}, emptyTreeHash(), newRoot));
    EXPECT_FALSE(consistencyHolds(0, 21, std::vector<TreeHash>{newRoot}, emptyTreeHash(), newRoot));
    EXPECT_FALSE(consistencyHolds(22, 21, {}, newRoot, newRoot));
}

TEST(MerkleTree, ProofsReadFewHashesInALargeTree)
{
    constexpr std::uint64_t size = (1u << 17) + 12345; // 143 417 leaves
    MemoryTree tree = treeOf(size);
    unsigned height = static_cast<unsigned>(std::bit_width(size));
    // Each level of a path reads one subtree, and a right part that is not
    // complete at most one more per level below it.
    std::size_t bound = height * height;
    CountingReader counting(tree);
    ASSERT_TRUE(treeRoot(counting, size));
    EXPECT_LE(counting.reads, height);
    for (std::uint64_t index : {std::uint64_t{0}, size / 2, size - 1}) {
        counting.reads = 0;
        auto proof = inclusionProof(counting, index, size);
        ASSERT_TRUE(proof);
        EXPECT_LE(counting.reads, bound) << index;
        EXPECT_TRUE(
            inclusionHolds(leafHash(leafText(index)), index, size, *proof, *treeRoot(tree, size)));
    }
    for (std::uint64_t old : {std::uint64_t{1}, size / 3, size - 1}) {
        counting.reads = 0;
        auto proof = consistencyProof(counting, old, size);
        ASSERT_TRUE(proof);
        EXPECT_LE(counting.reads, bound) << old;
        EXPECT_TRUE(
            consistencyHolds(old, size, *proof, *treeRoot(tree, old), *treeRoot(tree, size)));
    }
}

TEST(MerkleTree, AHashTheStoreCannotReadFailsTheAnswer)
{
    MemoryTree tree = treeOf(6);
    LosingReader losing(tree);
    EXPECT_FALSE(treeRoot(losing, 3));
    EXPECT_FALSE(inclusionProof(losing, 0, 3));
    EXPECT_FALSE(consistencyProof(losing, 2, 3));
    EXPECT_TRUE(treeRoot(losing, 4)); // read as the complete subtree above it
}

} // namespace
