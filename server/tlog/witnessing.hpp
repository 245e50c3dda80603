// What a witness decides about one add-checkpoint request: the body read
// (the "old N" line, the consistency proof's hashes, an empty line, the
// checkpoint note), the checkpoint's signature checked against the keys it
// trusts for its origin, and the new tree head held against the one it
// cosigned last for that origin. A pure decision, so that whoever keeps the
// witness's record makes it and stores its outcome in one transaction.
#pragma once

#include "server/tlog/note.hpp"
#include "server/tlog/treehead.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

// The most consistency proof hashes a request may carry.
inline constexpr std::size_t maxConsistencyHashes = 63;
// The largest request body: the old size line, the proof lines and a note.
inline constexpr std::size_t maxAddCheckpointBytes = 32 + maxConsistencyHashes * 45 + maxNoteBytes;

// The last checkpoint a witness cosigned for an origin.
struct CosignedHead {
    std::uint64_t size = 0;
    TreeHash root{};
    std::string checkpoint;      // the note as it was submitted
    std::int64_t cosignedAt = 0; // Unix seconds
};

struct AddCheckpointRequest {
    std::uint64_t oldSize = 0;
    std::vector<TreeHash> proof;
    std::string note;  // the checkpoint, byte for byte
    ParsedNote parsed; // its text and signatures
    TreeHead head;     // its tree head
};

struct ParsedAddCheckpoint {
    std::optional<AddCheckpointRequest> request;
    std::string error; // in Polish, when no request
};

// Reads an add-checkpoint request body.
ParsedAddCheckpoint parseAddCheckpoint(std::string_view body);

enum class WitnessVerdict {
    cosign,
    malformed,       // 400: not a request, or an old size above the new
    unknownLog,      // 404: no trusted key for the origin
    badSignature,    // 403: no trusted signature verifies
    oldSizeMismatch, // 409: not the size cosigned last (the body gives it)
    fork,            // 409: the size cosigned last, with another root
    badProof,        // 422: the proof does not show the new tree extends the old
};

// The HTTP status of a verdict.
int witnessStatus(WitnessVerdict verdict);

struct WitnessJudgement {
    WitnessVerdict verdict = WitnessVerdict::malformed;
    std::string reason; // in Polish, for the journal, when not cosign
};

// Whether `request`'s checkpoint is signed by one of the trusted `logs`
// (keys of type 0x01) for its origin: cosign when so, else unknownLog or
// badSignature (also when a trusted key's signature beside a genuine one is
// forged). Checked first, before the witness's record is read: nothing from
// an unknown or forged submitter reaches it.
WitnessJudgement checkSubmitter(const AddCheckpointRequest &request,
                                std::span<const NoteVerifier> logs);

// Whether `request`, already from a trusted log, may be cosigned given the
// head `latest` cosigned last for its origin (none: never).
WitnessJudgement judgeAgainstLatest(const AddCheckpointRequest &request,
                                    const std::optional<CosignedHead> &latest);

} // namespace server
