// Checkpoint texts and offline proofs: written and read back unchanged, and
// every text that is not the one form of a tree head or a proof is refused.

#include "server/tlog/treehead.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// The first test expects emptyTreeHash() to be written as exactly these 44 characters, 43 of data
// and one of padding for 32 bytes, so the tests use the two as the same hash.
constexpr std::string_view rootBase64 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

TEST(TreeHeadText, WrittenAndReadBack)
{
    // Size 1234 over the root of an empty tree is accepted: the text functions carry size and root
    // without relating them.
    TreeHead head{"zgloszenia.example.org/etap-2", 1234, emptyTreeHash(), {"termin 1766000000"}};
    std::string text = treeHeadText(head);
    EXPECT_EQ(text, "zgloszenia.example.org/etap-2\n1234\n" + std::string(rootBase64) +
                        "\ntermin 1766000000\n");
    ParsedTreeHead parsed = parseTreeHeadText(text);
    ASSERT_TRUE(parsed.head) << parsed.error;
    EXPECT_EQ(parsed.head->origin, head.origin);
    EXPECT_EQ(parsed.head->size, 1234u);
    EXPECT_EQ(parsed.head->root, head.root);
    EXPECT_EQ(parsed.head->extensions, head.extensions);
}

TEST(TreeHeadText, AnythingButTheOneFormIsRefused)
{
    std::string root(rootBase64);
    // Each text departs from the plain form in one place, so a failure points at one rule. The cut
    // to 43 characters drops just the '=', while AAAA is sound base64 that gives only 3 bytes.
    const std::string cases[] = {
        "log\n12\n",                // no root
        "\n12\n" + root + "\n",     // empty origin
        "log\n012\n" + root + "\n", // a leading zero
        "log\n+12\n" + root + "\n",
        "log\n-1\n" + root + "\n",
        "log\n 12\n" + root + "\n",
        "log\n9223372036854775808\n" + root + "\n", // past 2^63 - 1
        "log\n12\n" + root.substr(0, 43) + "\n",    // not padded
        "log\n12\nAAAA\n",                          // not 32 bytes
        "log\n12\n" + root,                         // no last line feed
        "log\n12\n" + root + "\n\n",                // an empty extension
        "log\n12\n" + root + "\next",               // an unended extension
    };
    for (const std::string &text : cases)
        EXPECT_FALSE(parseTreeHeadText(text).head) << text;
    // A lone 0 is a size, not a leading zero.
    EXPECT_TRUE(parseTreeHeadText("log\n0\n" + root + "\n").head);
}

TEST(ProofText, WrittenAndReadBack)
{
    // Unlike the other hash in the path, so a swapped order would show.
    TreeHash one{};
    one[0] = 1;
    // The signature decodes to four bytes, no more than a key ID, and the proof must still parse:
    // a checkpoint is not held to the rules of a signed note here.
    std::string checkpoint =
        "log\n5\n" + std::string(rootBase64) + "\n\n\xE2\x80\x94 log AAAAAA==\n";
    for (std::optional<std::string> extra :
         {std::optional<std::string>(), std::optional<std::string>("treść\n")}) {
        InclusionProofText proof{extra, 4, {one, emptyTreeHash()}, checkpoint};
        std::string text = formatProofText(proof);
        // The checkpoint has an empty line of its own, so the first empty line of a proof ends the
        // path, where parseNote divides at the last.
        EXPECT_TRUE(text.starts_with("c2sp.org/tlog-proof@v1\n" +
                                     std::string(extra ? "extra dHJlxZvEhwo=\n" : "") +
                                     "index 4\nAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n" +
                                     std::string(rootBase64) + "\n\nlog\n5\n"));
        ParsedProofText parsed = parseProofText(text);
        ASSERT_TRUE(parsed.proof) << parsed.error;
        EXPECT_EQ(parsed.proof->extra, extra);
        EXPECT_EQ(parsed.proof->index, 4u);
        EXPECT_EQ(parsed.proof->path, proof.path);
        EXPECT_EQ(parsed.proof->checkpoint, checkpoint);
    }
}

TEST(ProofText, AnythingButTheOneFormIsRefused)
{
    std::string hash = std::string(rootBase64) + "\n";
    std::string path63;
    // Sizes end at 2^63 - 1, so an audit path needs at most 63 hashes; 64 rounds make one too
    // many.
    for (int i = 0; i < 64; ++i)
        path63 += hash;
    const std::string cases[] = {
        "c2sp.org/tlog-proof@v2\nindex 1\n\nlog\n",
        "c2sp.org/tlog-proof@v1\nindex 01\n\nlog\n",
        "c2sp.org/tlog-proof@v1\nextra ***\nindex 1\n\nlog\n",
        "c2sp.org/tlog-proof@v1\n" + hash + "index 1\n\nlog\n",   // no index first
        "c2sp.org/tlog-proof@v1\nindex 1\nAAAA\n\nlog\n",         // not a hash
        "c2sp.org/tlog-proof@v1\nindex 1\n" + hash,               // no empty line
        "c2sp.org/tlog-proof@v1\nindex 1\n" + path63 + "\nlog\n", // 64 hashes
    };
    for (const std::string &text : cases)
        EXPECT_FALSE(parseProofText(text).proof) << text;
}

} // namespace
