// What a witness decides: each kind of wrong submission gets its own
// verdict (and status), and only a checkpoint from a trusted key that
// extends the one cosigned last is cosigned.

#include "server/tlog/witnessing.hpp"

#include "server/evidence/encoding.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

constexpr std::string_view origin = "zgloszenia.example.org/etap-2";

// Each Log makes a fresh key, but its leaves depend only on count and tag. Two logs built alike
// therefore share every root and differ only in their signatures.
struct Log {
    KeyHandle key = std::move(generateKey().key);
    MemoryTree tree;

    explicit Log(int leaves, std::string_view tag = "wpis")
    {
        for (int i = 0; i < leaves; ++i)
            tree.append(std::string(tag) + " " + std::to_string(i));
    }
    NoteVerifier verifier() { return *noteVerifierOf(key, origin, ed25519NoteType); }
    // Takes the root over the first `size` leaves, so a log of 20 leaves can still issue the
    // checkpoint it had at 5 or 12.
    std::string checkpoint(std::uint64_t size)
    {
        return signNote(treeHeadText({std::string(origin), size, *treeRoot(tree, size), {}}), key,
                        origin);
    }
    // Builds a whole submission: the old size, the consistency proof with one base64 hash a line,
    // an empty line, then the signed checkpoint.
    std::string body(std::uint64_t old, std::uint64_t size)
    {
        std::string text = "old " + std::to_string(old) + "\n";
        std::vector<TreeHash> proof = *consistencyProof(tree, old, size);
        for (const TreeHash &hash : proof)
            text += base64Encode(std::string_view(reinterpret_cast<const char *>(hash.data()),
                                                  hash.size())) +
                    "\n";
        return text + "\n" + checkpoint(size);
    }
    CosignedHead head(std::uint64_t size)
    {
        return {size, *treeRoot(tree, size), checkpoint(size), 0};
    }
};

// Runs the checks in order and stops at the first that objects. From checkSubmitter, `cosign` only
// means that origin and signature passed; the verdict then rests on the head cosigned last, which
// is not consulted for a submitter that was turned away.
WitnessVerdict verdictOf(std::string_view body, const std::vector<NoteVerifier> &logs,
                         const std::optional<CosignedHead> &latest)
{
    ParsedAddCheckpoint parsed = parseAddCheckpoint(body);
    if (!parsed.request)
        return WitnessVerdict::malformed;
    WitnessJudgement submitter = checkSubmitter(*parsed.request, logs);
    if (submitter.verdict != WitnessVerdict::cosign)
        return submitter.verdict;
    return judgeAgainstLatest(*parsed.request, latest).verdict;
}

TEST(Witnessing, EachSubmissionGetsItsVerdict)
{
    Log log(20);
    Log fork(20, "inny"); // other leaves, signed below with the log's key
    Log impostor(20);
    std::vector<NoteVerifier> trusted{log.verifier()};

    // The log's own key signs the fork's root at 12, the size already held. Signature and old size
    // are both right, so only the differing root can give the fork verdict.
    std::string forkedSameSize =
        "old 12\n\n" +
        signNote(treeHeadText({std::string(origin), 12, *treeRoot(fork.tree, 12), {}}), log.key,
                 origin);
    // Keeps the old line and the proof up to the first empty line, and swaps in the same head
    // signed by the log's key. The proof holds within the fork, but it starts from the fork's root
    // at 12 and not from the one the witness holds.
    std::string forkedLarger = fork.body(12, 20);
    forkedLarger = forkedLarger.substr(0, forkedLarger.find("\n\n") + 2) +
                   signNote(treeHeadText({std::string(origin), 20, *treeRoot(fork.tree, 20), {}}),
                            log.key, origin);
    // Only the first occurrence changes, which is the checkpoint's origin line; the signature line
    // keeps the old name. The signature no longer fits the text either, yet unknownLog is
    // expected, so the origin is judged first.
    std::string otherOrigin = log.body(0, 5);
    otherOrigin.replace(otherOrigin.find(origin), origin.size(), "obcy.example.net/log");

    // `latest` is what the witness cosigned last, with nullopt for nothing yet. The old size must
    // match it: old 5 against a held 12 is a mismatch even though the log really did grow from 5
    // to 20.
    struct Case {
        std::string name;
        std::string body;
        std::optional<CosignedHead> latest;
        WitnessVerdict verdict;
        int status;
    } cases[] = {
        {"first", log.body(0, 5), std::nullopt, WitnessVerdict::cosign, 200},
        {"extends", log.body(5, 12), log.head(5), WitnessVerdict::cosign, 200},
        {"same again", log.body(12, 12), log.head(12), WitnessVerdict::cosign, 200},
        {"stale old", log.body(5, 20), log.head(12), WitnessVerdict::oldSizeMismatch, 409},
        {"old 0 when it holds one", log.body(0, 20), log.head(12), WitnessVerdict::oldSizeMismatch,
         409},
        {"fork at the same size", forkedSameSize, log.head(12), WitnessVerdict::fork, 409},
        {"fork, larger", forkedLarger, log.head(12), WitnessVerdict::badProof, 422},
        {"no proof", "old 12\n\n" + log.checkpoint(20), log.head(12), WitnessVerdict::badProof,
         422},
        {"a proof from nothing", "old 0\n" + log.body(5, 20).substr(6), std::nullopt,
         WitnessVerdict::badProof, 422},
        {"unknown origin", otherOrigin, std::nullopt, WitnessVerdict::unknownLog, 404},
        {"another key", impostor.body(0, 5), std::nullopt, WitnessVerdict::badSignature, 403},
        {"old above the size", "old 21\n\n" + log.checkpoint(20), log.head(21),
         WitnessVerdict::malformed, 400},
        {"no old line", "\n" + log.checkpoint(5), std::nullopt, WitnessVerdict::malformed, 400},
        {"old with a leading zero", "old 05\n\n" + log.checkpoint(5), std::nullopt,
         WitnessVerdict::malformed, 400},
        {"not a note", "old 0\n\nzgloszenia.example.org/etap-2\n5\n", std::nullopt,
         WitnessVerdict::malformed, 400},
    };
    for (const Case &c : cases) {
        WitnessVerdict verdict = verdictOf(c.body, trusted, c.latest);
        EXPECT_EQ(verdict, c.verdict) << c.name;
        // oldSizeMismatch and fork share status 409, so the status alone would not tell them
        // apart.
        EXPECT_EQ(witnessStatus(verdict), c.status) << c.name;
    }
}

TEST(Witnessing, ASignatureOfATrustedKeyThatFailsRefusesTheCheckpoint)
{
    Log log(5);
    std::string note = log.checkpoint(5);
    // The signature line kept, the size beneath it changed.
    std::string altered = note;
    // The key ID in the signature line is untouched, so this still counts as the trusted key's
    // signature, and one that fails, rather than as a stranger's to be ignored.
    altered.replace(altered.find("\n5\n"), 3, "\n6\n");
    EXPECT_EQ(verdictOf("old 0\n\n" + altered, {log.verifier()}, std::nullopt),
              WitnessVerdict::badSignature);
    // A second, forged signature of the trusted key beside a genuine one.
    std::string doubled = note + note.substr(note.rfind("\xE2\x80\x94"));
    std::string &line = doubled;
    // Key ID and signature are 4 + 64 = 68 bytes, or 92 base64 characters ending in one '='.
    // Counting back over the line feed, '=' and two characters, this is the first of the last
    // group, whose six bits are all data. Changing it alters the signature but leaves valid base64
    // and the key ID at the front.
    line[line.size() - 5] = line[line.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_EQ(verdictOf("old 0\n\n" + doubled, {log.verifier()}, std::nullopt),
              WitnessVerdict::badSignature);
    // Signatures of keys it does not know are ignored.
    Log stranger(5);
    // The cosignature is made over the note's text alone, without its signature lines, and is
    // appended as one more line. Only the stranger's key matters here, not its tree.
    std::string cosigned =
        note + cosignatureLine(parseNote(note).text, stranger.key, "inny.example/w", 1);
    EXPECT_EQ(verdictOf("old 0\n\n" + cosigned, {log.verifier()}, std::nullopt),
              WitnessVerdict::cosign);
}

} // namespace
