// The log's side of a witness: one add-checkpoint request (the old size the
// witness last cosigned, the consistency proof from it, the checkpoint note)
// posted to a witness over HTTPS, and its answer read into a value. A
// cosignature counts only when it verifies under the witness's verifier key
// as the organizers configured it; anything else the witness says is one of
// the refusals transparency log witnesses give, or a failure told in Polish.
//
// Every exchange runs on the caller's io_context, with a deadline on the
// connection, the TLS handshake, the request's write and the answer's read,
// and an answer larger than a few cosignatures is refused: a witness that
// is slow, silent or hostile costs one connection for a bounded time and
// blocks no other thread.
#pragma once

#include "server/tlog/merkle.hpp"
#include "server/tlog/note.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

// Where a witness takes checkpoints and how its cosignatures are checked.
struct WitnessAddress {
    std::string url;       // as the organizer wrote it, for messages
    bool tls = true;       // false only for a loopback address
    std::string host;      // for the connection, SNI and the certificate's check
    std::string port;      // "443" when the URL gives none
    std::string target;    // the path prefix and /add-checkpoint
    NoteVerifier verifier; // the witness's cosignature key (type 0x04)
};

struct ParsedWitnessAddress {
    std::optional<WitnessAddress> address;
    std::string error; // in Polish, when no address
};

// One "URL=VERIFIER-KEY": an https:// URL (http:// only for a loopback IP
// address, as a witness listens without TLS only there) with no user, query
// or fragment, and the witness's cosignature verifier key.
ParsedWitnessAddress parseWitnessAddress(std::string_view text);

struct ParsedWitnessList {
    std::vector<WitnessAddress> witnesses;
    std::string error; // in Polish; empty when every item was read
};

// "URL=KEY[,URL=KEY…]", no witness named twice (by URL or by key name).
ParsedWitnessList parseWitnessList(std::string_view text);

// What a witness answered to one add-checkpoint request.
enum class WitnessOutcome {
    cosigned,         // 200 with a cosignature that verifies
    conflict,         // 409: not the old size it cosigned last (witnessSize when it said)
    badProof,         // 422: the proof did not show our tree extends the one it holds
    unknownLog,       // 404: it does not know our origin or key
    refusedSignature, // 403: our signature did not verify for it
    failed,           // no answer, or one that is none of these
};

struct WitnessReply {
    WitnessOutcome outcome = WitnessOutcome::failed;
    std::string cosignature;                  // the verified signature line, with its line feed
    std::uint64_t cosignedAt = 0;             // its time, Unix seconds
    std::optional<std::uint64_t> witnessSize; // a 409's text/x.tlog.size body
    std::string error;                        // in Polish, when not cosigned
};

// The request body: "old N", the proof's hashes in base64 a line each, an
// empty line and the checkpoint note.
std::string addCheckpointBody(std::uint64_t oldSize, std::span<const TreeHash> proof,
                              std::string_view checkpointNote);

// Reads the witness's answer (`status`, its Content-Type and body) to the
// request for the checkpoint whose note text (signatures split off) is
// `checkpointText`, checking a 200's cosignatures against `verifier`.
WitnessReply readWitnessAnswer(int status, std::string_view contentType, std::string_view body,
                               const NoteVerifier &verifier, std::string_view checkpointText);

// How long each step of an exchange may take.
struct WitnessTimeouts {
    std::chrono::milliseconds connect{5000};   // the name's lookup and the TCP connection
    std::chrono::milliseconds exchange{10000}; // the TLS handshake, the write, the whole answer
};

// The largest answer's headers and body taken from a witness.
inline constexpr std::size_t witnessAnswerHeaderBytes = 4096;
inline constexpr std::size_t witnessAnswerBodyBytes = 4096;

// Called once, on the io_context's thread, with the reply.
using WitnessReplied = std::function<void(WitnessReply)>;

// Posts `body` to `witness` on `io`, trusting the certificates `trust`
// verifies (its host name checked), and calls `done` with what it answered;
// `checkpointText` is the note text the cosignature must sign. `trust` must
// outlive the exchange.
void postCheckpoint(boost::asio::io_context &io, boost::asio::ssl::context &trust,
                    const WitnessAddress &witness, std::string body, std::string checkpointText,
                    WitnessTimeouts timeouts, WitnessReplied done);

struct WitnessTrust {
    std::unique_ptr<boost::asio::ssl::context> context; // null on failure
    std::string error;                                  // in Polish
};

// The client's TLS context: the system's certificate authorities, or those
// in `caFile` (PEM) when it is not empty; TLS 1.2 at least, peers verified.
WitnessTrust witnessTrust(const std::string &caFile);

} // namespace server
