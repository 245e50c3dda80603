/*
 * Rebuilds a log's Merkle root from a published list and compares it with the root in a signed
 * checkpoint. Data runs from the note through its tree head and signature check to a tree of
 * receipt texts. Every return fills exactly one field of the verdict, so the first failing step
 * decides.
 */
#include "server/tlog/listlog.hpp"

#include "server/base/plural.hpp"
#include "server/evidence/receipt.hpp"
#include "server/tlog/merkle.hpp"
#include "server/tlog/note.hpp"
#include "server/tlog/treehead.hpp"

#include <algorithm>
#include <cassert>

namespace server
{

LogVerdict holdListAgainstLog(const std::string &path, const std::string &noteText,
                              const KeyHandle &key, const std::string &identifier,
                              std::span<const LinkedReport> reports)
{
    ParsedNote note = parseNote(noteText);
    if (!note.error.empty())
        return {path + ": " + note.error, {}, {}};
    // Read before the signature is checked, because the verifier needs the origin as its key name.
    ParsedTreeHead read = parseTreeHeadText(note.text);
    if (!read.head)
        return {path + ": " + read.error, {}, {}};
    const TreeHead &head = *read.head;
    std::optional<NoteVerifier> verifier = noteVerifierOf(key, head.origin, ed25519NoteType);
    if (!verifier)
        return {"OpenSSL nie podał surowego klucza publicznego etapu", {}, {}};
    // One genuine signature is enough; cosignatures by other keys do not count against the note.
    bool signedByStage = std::any_of(
        note.signatures.begin(), note.signatures.end(), [&](const NoteSignature &signature) {
            return checkSignature(*verifier, note.text, signature).check == SignatureCheck::genuine;
        });
    std::string named =
        "punkt kontrolny dziennika " + head.origin + " o " +
        counted(std::int64_t(head.size), CountForms{"zgłoszeniu", "zgłoszeniach", "zgłoszeniach"});
    if (!signedByStage)
        return {{}, named + " nie jest podpisany kluczem etapu pod nazwą dziennika", {}};
    // This bound keeps reports[i] below in range. Reports past it go unchecked: with size 5 and 8
    // reports, the last three do not affect the verdict.
    if (head.size > reports.size())
        return {{}, named + ", a lista ma ich tylko " + std::to_string(reports.size()), {}};
    MemoryTree tree;
    for (std::size_t i = 0; i < head.size; ++i)
        tree.append(receiptText(identifier, reports[i].facts));
    std::optional<TreeHash> root = treeRoot(tree, head.size);
    // Holds because the tree has just been given all head.size leaves; size 0 yields the empty
    // root.
    assert(root);
    if (*root != head.root)
        return {{},
                "pierwsze " + std::to_string(head.size) +
                    " zgłoszeń listy nie daje korzenia, który podpisał " + named +
                    ": lista nie jest dziennikiem, który pokazano świadkom",
                {}};
    return {{}, {}, "Lista zgadza się z: " + named};
}

} // namespace server
