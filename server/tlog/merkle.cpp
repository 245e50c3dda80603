/*
 * Computes tree roots and proofs from stored subtree hashes, and checks proofs from the hashes
 * alone. The making side recurses over leaf ranges, and rangeHash supplies the hash of any range a
 * proof needs. The checking side has no tree: it follows node positions upward by shifting bits
 * and folds the proof's hashes into a root. Both sides must agree on the order of hashes, lowest
 * level first. A subtree that cannot be read turns the whole answer into nothing, whereas a bad
 * proof is simply false.
 */
#include "server/tlog/merkle.hpp"

#include "server/evidence/encoding.hpp"

#include <openssl/evp.h>

#include <bit>
#include <cassert>
#include <memory>

namespace server
{

namespace
{

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// SHA-256 of `prefix` followed by `parts`; a digest of an in-memory buffer
// does not fail once the context exists, which is asserted.
TreeHash prefixedHash(unsigned char prefix, std::initializer_list<std::string_view> parts)
{
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    TreeHash hash{};
    unsigned int size = 0;
    // Each step runs only if those before it succeeded. The prefix goes in first, so that a leaf's
    // content can never be hashed as if it were a pair of child hashes.
    bool done = context && EVP_DigestInit_ex(context.get(), sha256Method(), nullptr) == 1 &&
                EVP_DigestUpdate(context.get(), &prefix, 1) == 1;
    for (std::string_view part : parts)
        done = done && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
    done = done && EVP_DigestFinal_ex(context.get(), hash.data(), &size) == 1;
    assert(done && size == hash.size());
    (void)done;
    return hash;
}

// The view borrows the hash's bytes, so the hash must outlive it.
std::string_view bytesOf(const TreeHash &hash)
{
    return {reinterpret_cast<const char *>(hash.data()), hash.size()};
}

// The largest power of two below `n` (n > 1): where RFC 6962 splits a tree.
std::uint64_t splitPoint(std::uint64_t n)
{
    assert(n > 1);
    // Taking n - 1 keeps the result strictly below n, so neither part is empty: 7 gives 4, and 8
    // also gives 4, not 8.
    return std::bit_floor(n - 1);
}

// The hash of leaves [begin, end) as RFC 6962's MTH: read whole when it is
// a complete subtree (as every left part of a split is), else combined from
// its two parts.
std::optional<TreeHash> rangeHash(SubtreeHashes &hashes, std::uint64_t begin, std::uint64_t end)
{
    assert(begin < end);
    std::uint64_t width = end - begin;
    // Width 2^k starting at a multiple of 2^k is one stored subtree, at level k. Leaves [4, 6) are
    // level 1, index 2.
    if (std::has_single_bit(width) && begin % width == 0)
        return hashes.subtree(static_cast<unsigned>(std::countr_zero(width)), begin / width);
    // For [0, 7) the split is 4: the left part is level 2, index 0. The right part [4, 7) splits
    // at 6 into level 1, index 2 and level 0, index 6.
    std::uint64_t split = begin + splitPoint(width);
    // The left part can be read whole only if it is aligned. Ranges reached from 0 by these splits
    // stay aligned, since each later split size divides the earlier ones.
    assert(begin % (split - begin) == 0);
    std::optional<TreeHash> left = hashes.subtree(
        static_cast<unsigned>(std::countr_zero(split - begin)), begin / (split - begin));
    std::optional<TreeHash> right = rangeHash(hashes, split, end);
    if (!left || !right)
        return std::nullopt;
    return nodeHash(*left, *right);
}

// RFC 6962's PATH(m, D[begin:end]), appended to `proof` leaf side first.
bool appendPath(SubtreeHashes &hashes, std::uint64_t m, std::uint64_t begin, std::uint64_t end,
                std::vector<TreeHash> &proof)
{
    std::uint64_t width = end - begin;
    if (width == 1)
        return true;
    std::uint64_t split = begin + splitPoint(width);
    // m counts from begin, so going right subtracts the left part's width. The recursion comes
    // before the push, which puts the lowest sibling first. For leaf 5 of 7 the proof is leaf 4,
    // leaf 6, then [0, 4).
    bool inner = m < split - begin ? appendPath(hashes, m, begin, split, proof)
                                   : appendPath(hashes, m - (split - begin), split, end, proof);
    std::optional<TreeHash> other =
        m < split - begin ? rangeHash(hashes, split, end) : rangeHash(hashes, begin, split);
    // On failure the proof may already hold some hashes; inclusionProof drops it.
    if (!inner || !other)
        return false;
    proof.push_back(*other);
    return true;
}

// RFC 6962's SUBPROOF(m, D[begin:end], whole), appended to `proof`.
bool appendSubproof(SubtreeHashes &hashes, std::uint64_t m, std::uint64_t begin, std::uint64_t end,
                    bool whole, std::vector<TreeHash> &proof)
{
    std::uint64_t width = end - begin;
    if (m == width) {
        // whole stays true while only left turns were taken, so this range is the entire old tree.
        // The checker already has its root, and the hash is left out; consistencyHolds puts it
        // back.
        if (whole)
            return true;
        std::optional<TreeHash> hash = rangeHash(hashes, begin, end);
        if (!hash)
            return false;
        proof.push_back(*hash);
        return true;
    }
    std::uint64_t k = splitPoint(width);
    // A right turn passes false, because the old tree then also includes leaves to the left and
    // this range's hash must be sent. From 3 to 7 leaves the proof is leaf 2, leaf 3, [0, 2), [4,
    // 7).
    bool inner = m <= k ? appendSubproof(hashes, m, begin, begin + k, whole, proof)
                        : appendSubproof(hashes, m - k, begin + k, end, false, proof);
    std::optional<TreeHash> other =
        m <= k ? rangeHash(hashes, begin + k, end) : rangeHash(hashes, begin, begin + k);
    if (!inner || !other)
        return false;
    proof.push_back(*other);
    return true;
}

// Shifts `first` and `second` right together while `first`'s lowest bit is
// `bit` and `first` is not 0.
void shiftWhileLowBit(std::uint64_t &first, std::uint64_t &second, bool bit)
{
    // The test for 0 ends the loop when bit is false, as 0 would otherwise match forever.
    while (first != 0 && ((first & 1) != 0) == bit) {
        first >>= 1;
        second >>= 1;
    }
}

} // namespace

TreeHash leafHash(std::string_view leaf)
{
    return prefixedHash(0x00, {leaf});
}

TreeHash nodeHash(const TreeHash &left, const TreeHash &right)
{
    return prefixedHash(0x01, {bytesOf(left), bytesOf(right)});
}

TreeHash emptyTreeHash()
{
    TreeHash hash{};
    unsigned int size = 0;
    bool done = EVP_Digest(nullptr, 0, hash.data(), &size, sha256Method(), nullptr) == 1;
    assert(done && size == hash.size());
    (void)done;
    return hash;
}

std::optional<TreeHash> treeRoot(SubtreeHashes &hashes, std::uint64_t size)
{
    if (size == 0)
        return emptyTreeHash();
    return rangeHash(hashes, 0, size);
}

std::optional<std::vector<TreeHash>> inclusionProof(SubtreeHashes &hashes, std::uint64_t index,
                                                    std::uint64_t size)
{
    assert(index < size);
    std::vector<TreeHash> proof;
    if (!appendPath(hashes, index, 0, size, proof))
        return std::nullopt;
    return proof;
}

std::optional<std::vector<TreeHash>> consistencyProof(SubtreeHashes &hashes, std::uint64_t oldSize,
                                                      std::uint64_t newSize)
{
    assert(oldSize <= newSize);
    std::vector<TreeHash> proof;
    // These cases must not reach appendSubproof, which needs an old size of at least 1; the
    // checker expects an empty proof for both.
    if (oldSize == 0 || oldSize == newSize)
        return proof;
    if (!appendSubproof(hashes, oldSize, 0, newSize, true, proof))
        return std::nullopt;
    return proof;
}

// RFC 9162's section 2.1.3.2, step by step.
bool inclusionHolds(const TreeHash &leaf, std::uint64_t index, std::uint64_t size,
                    std::span<const TreeHash> proof, const TreeHash &root)
{
    if (index >= size)
        return false;
    // fn is the node's position in its row and sn the row's last position; both halve at each
    // level.
    std::uint64_t fn = index;
    std::uint64_t sn = size - 1;
    TreeHash r = leaf;
    for (const TreeHash &p : proof) {
        // The root is reached already, so the proof has too many hashes. Too few leave sn above 0
        // at the end.
        if (sn == 0)
            return false;
        // An odd node has its sibling on the left. An even last node has no sibling in its row, so
        // it rises unchanged until it is a right child. Leaf 2 of 3 starts with fn = sn = 2, takes
        // [0, 2) on the left, and both reach 0.
        if ((fn & 1) != 0 || fn == sn) {
            r = nodeHash(p, r);
            shiftWhileLowBit(fn, sn, false);
        } else {
            r = nodeHash(r, p);
        }
        fn >>= 1;
        sn >>= 1;
    }
    return sn == 0 && r == root;
}

// RFC 9162's section 2.1.4.2, step by step.
bool consistencyHolds(std::uint64_t oldSize, std::uint64_t newSize, std::span<const TreeHash> proof,
                      const TreeHash &oldRoot, const TreeHash &newRoot)
{
    if (oldSize > newSize)
        return false;
    if (oldSize == newSize)
        return proof.empty() && oldRoot == newRoot;
    if (oldSize == 0)
        return proof.empty();
    // Growth from a non-empty tree takes at least one hash, and path[0] below needs one.
    if (proof.empty())
        return false;
    std::vector<TreeHash> path;
    // A power-of-two old tree is a single subtree of the new one, so its root was left out of the
    // proof and starts the path here.
    if (std::has_single_bit(oldSize))
        path.push_back(oldRoot);
    path.insert(path.end(), proof.begin(), proof.end());
    std::uint64_t fn = oldSize - 1;
    std::uint64_t sn = newSize - 1;
    // Climbs to the level of the first path hash. From 4 to 7 leaves, fn and sn go from 3 and 6 to
    // 0 and 1.
    shiftWhileLowBit(fn, sn, true);
    // fr rebuilds the old root and sr the new one. Left siblings belong to both trees; right
    // siblings hold only newer leaves and go into sr alone.
    TreeHash fr = path[0];
    TreeHash sr = path[0];
    for (std::size_t i = 1; i < path.size(); ++i) {
        const TreeHash &c = path[i];
        if (sn == 0)
            return false;
        if ((fn & 1) != 0 || fn == sn) {
            fr = nodeHash(c, fr);
            sr = nodeHash(c, sr);
            shiftWhileLowBit(fn, sn, false);
        } else {
            sr = nodeHash(sr, c);
        }
        fn >>= 1;
        sn >>= 1;
    }
    return fr == oldRoot && sr == newRoot && sn == 0;
}

void MemoryTree::append(std::string_view leaf)
{
    if (levels_.empty())
        levels_.emplace_back();
    levels_[0].push_back(leafHash(leaf));
    // Each completed pair makes its parent, up as far as pairs complete.
    for (std::size_t level = 0; levels_[level].size() % 2 == 0; ++level) {
        if (level + 1 == levels_.size())
            levels_.emplace_back();
        // Bound after emplace_back, which may move the rows. A fourth leaf completes a pair at
        // level 0, then one at level 1, and stops at level 2 with one hash.
        const std::vector<TreeHash> &row = levels_[level];
        levels_[level + 1].push_back(nodeHash(row[row.size() - 2], row.back()));
    }
}

std::optional<TreeHash> MemoryTree::subtree(unsigned level, std::uint64_t index)
{
    // Only complete subtrees are stored, so an incomplete one counts as not readable.
    if (level >= levels_.size() || index >= levels_[level].size())
        return std::nullopt;
    return levels_[level][index];
}

} // namespace server
