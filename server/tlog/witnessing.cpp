/*
 * Takes an add-checkpoint request from raw body to verdict. parseAddCheckpoint fills the request,
 * including the parsed note and tree head that the later steps rely on. checkSubmitter then weighs
 * its signatures, and judgeAgainstLatest compares its sizes, root and proof with the last cosigned
 * head. Neither judgement changes anything: the outcome is a verdict with a reason, and
 * witnessStatus turns the verdict into an HTTP status.
 */
#include "server/tlog/witnessing.hpp"

#include <algorithm>

namespace server
{

namespace
{

ParsedAddCheckpoint requestError(std::string reason)
{
    return {std::nullopt, std::move(reason)};
}

WitnessJudgement judged(WitnessVerdict verdict, std::string reason)
{
    return {verdict, std::move(reason)};
}

} // namespace

ParsedAddCheckpoint parseAddCheckpoint(std::string_view body)
{
    std::size_t end = body.find('\n');
    if (end == std::string_view::npos || !body.starts_with("old "))
        return requestError("żądanie nie zaczyna się wierszem „old N”");
    // For "old 20" the line feed is at 6, so two characters are taken from position 4. The prefix
    // test above puts the line feed at 4 or later, so the subtraction can't wrap.
    std::optional<std::uint64_t> oldSize = parseCanonicalNumber(body.substr(4, end - 4));
    if (!oldSize)
        return requestError("rozmiar w wierszu „old” nie jest liczbą bez zer wiodących");
    AddCheckpointRequest request;
    request.oldSize = *oldSize;
    body.remove_prefix(end + 1);
    for (;;) {
        end = body.find('\n');
        if (end == std::string_view::npos)
            return requestError("żądanie nie ma pustego wiersza przed punktem kontrolnym");
        std::string_view line = body.substr(0, end);
        body.remove_prefix(end + 1);
        // An empty line right after the old size gives an empty proof, which is a valid form of
        // request.
        if (line.empty())
            break;
        std::optional<TreeHash> hash = parseHashLine(line);
        if (!hash || request.proof.size() == maxConsistencyHashes)
            return requestError("dowód zgodności ma wiersz, który nie jest skrótem w base64, "
                                "albo ponad 63 skróty");
        request.proof.push_back(*hash);
    }
    // Everything after the empty line is the note, kept unchanged beside its parsed form.
    request.note = std::string(body);
    request.parsed = parseNote(body);
    if (!request.parsed.error.empty())
        return requestError(request.parsed.error);
    // The tree head is read from the note's text, the same text that checkSubmitter checks
    // signatures over.
    ParsedTreeHead head = parseTreeHeadText(request.parsed.text);
    if (!head.head)
        return requestError(head.error);
    request.head = std::move(*head.head);
    return {std::move(request), {}};
}

int witnessStatus(WitnessVerdict verdict)
{
    switch (verdict) {
    case WitnessVerdict::cosign:
        return 200;
    case WitnessVerdict::malformed:
        return 400;
    case WitnessVerdict::unknownLog:
        return 404;
    case WitnessVerdict::badSignature:
        return 403;
    case WitnessVerdict::oldSizeMismatch:
    case WitnessVerdict::fork:
        return 409;
    case WitnessVerdict::badProof:
        return 422;
    }
    // Reached only by a value outside the enumerators, as every one of them returns above.
    return 500;
}

WitnessJudgement checkSubmitter(const AddCheckpointRequest &request,
                                std::span<const NoteVerifier> logs)
{
    const std::string &origin = request.head.origin;
    bool known = false;
    bool genuine = false;
    bool forged = false;
    // Several keys may share the origin's name, and the loop doesn't stop at a genuine signature:
    // a forged one found later must still count.
    for (const NoteVerifier &log : logs) {
        if (log.keyName != origin)
            continue;
        known = true;
        for (const NoteSignature &signature : request.parsed.signatures) {
            SignatureCheck check = checkSignature(log, request.parsed.text, signature).check;
            genuine = genuine || check == SignatureCheck::genuine;
            forged = forged || check == SignatureCheck::forged;
        }
    }
    if (!known)
        return judged(WitnessVerdict::unknownLog, "nieznany dziennik " + origin);
    // One genuine signature beside a forged one is refused. A signature whose check is neither
    // genuine nor forged counts for nothing, so a note with only such signatures is refused too.
    if (!genuine || forged)
        return judged(WitnessVerdict::badSignature,
                      "punkt kontrolny dziennika " + origin +
                          " nie ma prawdziwego podpisu znanego klucza");
    return judged(WitnessVerdict::cosign, {});
}

WitnessJudgement judgeAgainstLatest(const AddCheckpointRequest &request,
                                    const std::optional<CosignedHead> &latest)
{
    const TreeHead &head = request.head;
    // With no record the size counts as 0, so a log's first request must say "old 0".
    std::uint64_t latestSize = latest ? latest->size : 0;
    // Tested before the record is compared: "old 9" with a checkpoint of size 5 is malformed
    // whatever was cosigned last.
    if (request.oldSize > head.size)
        return judged(WitnessVerdict::malformed,
                      "rozmiar „old” " + std::to_string(request.oldSize) +
                          " jest większy niż rozmiar punktu kontrolnego " +
                          std::to_string(head.size));
    // Past this point the old size equals the recorded one and is at most the new size, so the
    // consistency check below is never asked about a shrinking tree.
    if (request.oldSize != latestSize)
        return judged(WitnessVerdict::oldSizeMismatch,
                      "dziennik " + head.origin + " podał „old " + std::to_string(request.oldSize) +
                          "”, a ostatni kontrasygnowany ma " + std::to_string(latestSize));
    // Caught ahead of the proof check, so that two roots at one size are reported as a fork and
    // not as a bad proof.
    if (latest && head.size == latest->size && head.root != latest->root)
        return judged(WitnessVerdict::fork, "dziennik " + head.origin + " ma przy rozmiarze " +
                                                std::to_string(head.size) +
                                                " inny korzeń niż kontrasygnowany: rozwidlenie");
    // Nothing cosigned yet: any tree starts the record (the proof must be empty).
    bool consistent =
        latest ? consistencyHolds(latest->size, head.size, request.proof, latest->root, head.root)
               : request.proof.empty();
    if (!consistent)
        return judged(WitnessVerdict::badProof, "dowód zgodności dziennika " + head.origin +
                                                    " z rozmiaru " + std::to_string(latestSize) +
                                                    " do " + std::to_string(head.size) +
                                                    " się nie zgadza");
    return judged(WitnessVerdict::cosign, {});
}

} // namespace server
