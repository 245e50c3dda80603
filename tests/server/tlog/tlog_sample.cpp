// Writes what the tree and the notes make for a small log, for other
// implementations to check (tests/e2e/test_tlog_formats.py): the log key's
// verifier key, then for every size up to N its signed checkpoint, every
// audit path in it and every consistency proof to it from a smaller size.
// One item a line, hashes in base64 separated by commas:
//   vkey NAME+ID+KEY
//   checkpoint SIZE BASE64-OF-THE-NOTE
//   inclusion INDEX SIZE HASH,HASH,...
//   consistency OLD NEW HASH,HASH,...
//   proof INDEX SIZE BASE64-OF-THE-PROOF-TEXT
// Leaf i is the text "wpis i\n".
//
// Usage: tlog_sample KEY-FILE ORIGIN N

#include "server/evidence/encoding.hpp"
#include "server/tlog/merkle.hpp"
#include "server/tlog/note.hpp"
#include "server/tlog/treehead.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace server;

namespace
{

std::string joined(const std::vector<TreeHash> &hashes)
{
    std::string out;
    for (const TreeHash &hash : hashes)
        out += (out.empty() ? "" : ",") +
               base64Encode(
                   std::string_view(reinterpret_cast<const char *>(hash.data()), hash.size()));
    return out.empty() ? "-" : out;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fputs("Usage: tlog_sample KEY-FILE ORIGIN N\n", stderr);
        return 2;
    }
    LoadedKey key = loadPrivateKey(argv[1]);
    if (!key.key) {
        std::fprintf(stderr, "%s\n", key.error.c_str());
        return 1;
    }
    std::string origin = argv[2];
    std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
    std::printf("vkey %s\n",
                formatVerifierKey(*noteVerifierOf(key.key, origin, ed25519NoteType)).c_str());
    MemoryTree tree;
    for (std::uint64_t size = 1; size <= count; ++size) {
        tree.append("wpis " + std::to_string(size - 1) + "\n");
        TreeHead head{origin, size, *treeRoot(tree, size), {}};
        std::string note = signNote(treeHeadText(head), key.key, origin);
        std::printf("checkpoint %llu %s\n", static_cast<unsigned long long>(size),
                    base64Encode(note).c_str());
        for (std::uint64_t index = 0; index < size; ++index) {
            std::vector<TreeHash> path = *inclusionProof(tree, index, size);
            std::printf("inclusion %llu %llu %s\n", static_cast<unsigned long long>(index),
                        static_cast<unsigned long long>(size), joined(path).c_str());
            InclusionProofText proof{std::nullopt, index, path, note};
            std::printf("proof %llu %llu %s\n", static_cast<unsigned long long>(index),
                        static_cast<unsigned long long>(size),
                        base64Encode(formatProofText(proof)).c_str());
        }
        for (std::uint64_t old = 1; old < size; ++old)
            std::printf("consistency %llu %llu %s\n", static_cast<unsigned long long>(old),
                        static_cast<unsigned long long>(size),
                        joined(*consistencyProof(tree, old, size)).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
