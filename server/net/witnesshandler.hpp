// The witness's port: POST /add-checkpoint, answered as transparency log
// witnesses answer it. A checkpoint from a log it trusts, consistent with
// the last one it cosigned for that log, is recorded (on disk, before the
// answer) and cosigned with the witness's time; anything else is refused
// with the status that tells the log what went wrong: 400 a request that is
// not one, 404 an unknown origin, 403 no genuine signature of its key, 409
// an old size that is not the one cosigned last (the body gives that size)
// or another root at that size, 422 a proof that does not hold.
#pragma once

#include "server/net/listener.hpp"
#include "server/store/witnessstate.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace server
{

inline constexpr std::string_view addCheckpointPath = "/add-checkpoint";

struct WitnessIdentity {
    std::string name; // its key name on cosignatures
    KeyHandle key;    // its private Ed25519 key
};

class WitnessHandler : public HttpHandler
{
public:
    // Answers for `identity`, trusting `logs` (keys of type 0x01, each named
    // by its log's origin), keeping its record in `state`, which must
    // outlive it; `nowSeconds` gives a cosignature's time.
    WitnessHandler(WitnessIdentity identity, std::vector<NoteVerifier> logs, WitnessState &state,
                   std::function<std::int64_t()> nowSeconds);

    void handle(const HttpRequest &request, Respond respond) override;
    HttpResponse refuse(RequestProblem problem, std::string_view target) override;

    // The answer to one request body: what handle sends for a POST to
    // /add-checkpoint.
    HttpResponse addCheckpoint(std::string_view body);

private:
    WitnessIdentity identity_;
    std::vector<NoteVerifier> logs_;
    WitnessState &state_;
    std::function<std::int64_t()> nowSeconds_;
    // One request at a time is decided and recorded: the record's one
    // connection runs one transaction at a time.
    std::mutex recording_;
};

// The witness listener's settings: a body as large as a request may be,
// the connections a handful of logs need.
ListenerSettings witnessListenerSettings(CurrentTls *tls);

} // namespace server
