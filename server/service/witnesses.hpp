// The witnesses serve asks to cosign its log. Each newly signed checkpoint
// goes to every witness with the consistency proof from the size that
// witness cosigned last (0 before its first answer), each witness on its
// own: one that is down is retried with a bounded backoff and is sent only
// the newest checkpoint when it answers again, so it delays no other
// witness, no report and no checkpoint. A 409 with a size no larger than
// ours is the witness knowing a size we did not (after a restart): it is
// asked once more with the proof from that size.
//
// A witness that saw another history of the log (a 409 that stays, a 422)
// raises the alarm: a journal line that says what happened and what to do,
// the alarm's text for the status page, and alarm() no longer empty, which
// holds the reports (HeldReports) until the organizer restarts serve after
// checking. The witness in alarm is asked nothing more.
//
// Everything runs on one thread of its own; the calls below may come from
// any thread.
#pragma once

#include "server/metrics/metrics.hpp"
#include "server/net/witnessclient.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace server
{

struct WitnessTiming {
    WitnessTimeouts timeouts;
    // The wait after a witness's first failure, doubled after each next one
    // up to the longest.
    std::chrono::milliseconds firstRetry{2000};
    std::chrono::milliseconds longestRetry{60000};
};

// The longest the deadline's checkpoint waits for its cosignatures before
// it is published with those it has: the witnesses' own deadlines for one
// exchange (connect and answer) with room for one retry of a 409.
inline constexpr std::chrono::seconds deadlineCosignatureWait{30};

// One cosignature a witness gave.
struct Cosignature {
    std::string witness;    // its key name
    std::uint64_t size = 0; // the checkpoint's tree size
    std::string line;       // the signature line, with its line feed
    std::uint64_t cosignedAt = 0;
};

// The consistency proof from `oldSize` to `newSize` of our log; nothing
// when it could not be read. Called on the witnesses' thread.
using ConsistencyProofs = std::function<std::optional<std::vector<TreeHash>>(
    std::uint64_t oldSize, std::uint64_t newSize)>;

// Where each cosignature goes (to be stored and published), on the
// witnesses' thread.
using CosignatureKept = std::function<void(const Cosignature &)>;

class Witnesses
{
public:
    // Asks `witnesses`, trusting the certificates `trust` verifies, which
    // must outlive it; `nowSeconds` stamps the failures.
    Witnesses(std::vector<WitnessAddress> witnesses, boost::asio::ssl::context &trust,
              ConsistencyProofs proofs, CosignatureKept kept, WitnessTiming timing,
              std::function<std::int64_t()> nowSeconds);
    // Stops and waits for its thread.
    ~Witnesses();
    Witnesses(const Witnesses &) = delete;
    Witnesses &operator=(const Witnesses &) = delete;

    // The checkpoint of `size` leaves, its whole signed note: sent to every
    // witness. Returns at once.
    void checkpointSigned(std::uint64_t size, std::string note);

    // Calls `done`, on the witnesses' thread, with the cosignatures of the
    // checkpoint of `size` once every witness not in alarm has cosigned it,
    // or once `bound` has passed, with those it got by then.
    void whenCosigned(std::uint64_t size, std::chrono::milliseconds bound,
                      std::function<void(std::vector<Cosignature>)> done);

    // Each witness as the status page and /metrics show it, in the order given.
    std::vector<WitnessFigures> status() const;

    // Why reports are held: the first alarm's text; empty while there is none.
    std::string alarm() const;

    // Ends every exchange and its thread; nothing is called after it returns.
    void stop();

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

} // namespace server
