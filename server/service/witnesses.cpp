/*
 * Sends signed checkpoints of a log to its witnesses and gathers their cosignatures, on one thread
 * that runs an io_context. checkpointSigned() and whenCosigned() post their work to that thread;
 * status() and alarm() copy under a mutex. For each witness a checkpoint goes from offer() through
 * send() to replied(), which ends in a cosignature, another try or an alarm. At most one exchange
 * per witness is under way, and only the newest checkpoint waits behind it. Callers waiting for
 * cosignatures of one size get what there is when their time runs out.
 */
#include "server/service/witnesses.hpp"

#include "server/base/text.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cassert>
#include <list>

namespace server
{

namespace net = boost::asio;

namespace
{

struct Checkpoint {
    std::uint64_t size = 0;
    std::string note;
    std::string text; // the note's text, which cosignatures sign
};

// One witness's state, touched on the witnesses' thread only (status, the
// copy the page reads, under the core's mutex).
struct Peer {
    Peer(net::io_context &io, WitnessAddress address) : address(std::move(address)), retry(io) {}

    WitnessAddress address;
    std::optional<Checkpoint> pending; // the newest checkpoint it has not been sent
    bool busy = false;                 // an exchange or a backoff wait under way
    unsigned failures = 0;             // in a row
    std::optional<Cosignature> last;   // the last cosignature it gave
    net::steady_timer retry;
    WitnessFigures status;
};

struct Waiter {
    std::uint64_t size = 0;
    std::function<void(std::vector<Cosignature>)> done;
    std::unique_ptr<net::steady_timer> timer;
};

} // namespace

struct Witnesses::Core {
    Core(std::vector<WitnessAddress> addresses, net::ssl::context &trust, ConsistencyProofs proofs,
         CosignatureKept kept, WitnessTiming timing, std::function<std::int64_t()> nowSeconds)
        : work(net::make_work_guard(io)), trust(trust), proofs(std::move(proofs)),
          kept(std::move(kept)), timing(timing), nowSeconds(std::move(nowSeconds))
    {
        // Runs before the thread starts, so the status is filled without the mutex. What a witness
        // cosigned in an earlier run is not restored here; its conflict answer can tell
        // (replied()).
        for (WitnessAddress &address : addresses) {
            peers.push_back(std::make_unique<Peer>(io, std::move(address)));
            Peer &peer = *peers.back();
            peer.status.name = peer.address.verifier.keyName;
            peer.status.url = peer.address.url;
        }
    }

    // Skips a witness in alarm and one that has already cosigned this size or a larger one. A busy
    // one only has its pending checkpoint replaced: if 10, 20 and 30 are signed during one
    // exchange, it is next sent 30 alone. The status is read without the mutex because only this
    // thread writes it.
    void offer(const Checkpoint &checkpoint)
    {
        for (auto &peer : peers) {
            if (!peer->status.alarm.empty() || checkpoint.size <= peer->status.cosignedSize)
                continue;
            peer->pending = checkpoint;
            if (!peer->busy)
                send(*peer, peer->status.cosignedSize, false);
        }
    }

    // Sends the pending checkpoint with the proof from `oldSize`.
    void send(Peer &peer, std::uint64_t oldSize, bool afterConflict)
    {
        assert(peer.pending);
        Checkpoint checkpoint = std::move(*peer.pending);
        peer.pending.reset();
        peer.busy = true;
        std::optional<std::vector<TreeHash>> proof = proofs(oldSize, checkpoint.size);
        // Handled like an answer from the witness, so that `busy` is cleared in the same place.
        if (!proof) {
            WitnessReply reply;
            reply.error = "nie można odczytać dowodu zgodności od rozmiaru " +
                          std::to_string(oldSize) + " z bazy";
            return replied(peer, std::move(checkpoint), afterConflict, std::move(reply));
        }
        std::string body = addCheckpointBody(oldSize, *proof, checkpoint.note);
        std::string text = checkpoint.text;
        postCheckpoint(io, trust, peer.address, std::move(body), std::move(text), timing.timeouts,
                       [this, &peer, checkpoint = std::move(checkpoint),
                        afterConflict](WitnessReply reply) mutable {
                           replied(peer, std::move(checkpoint), afterConflict, std::move(reply));
                       });
    }

    void replied(Peer &peer, Checkpoint checkpoint, bool afterConflict, WitnessReply reply)
    {
        peer.busy = false;
        switch (reply.outcome) {
        case WitnessOutcome::cosigned:
            return cosigned(peer, checkpoint, std::move(reply));
        case WitnessOutcome::conflict:
            // The proof may have started from a size the witness has moved past, as after a
            // restart. Say 0 is known here, 120 was sent and the witness holds 100: it is sent
            // again with the proof from 100. A witness at 150 has seen more than was sent, and a
            // second conflict in a row is not put down to a stale size; both raise the alarm.
            if (!afterConflict && reply.witnessSize && *reply.witnessSize <= checkpoint.size) {
                if (!peer.pending)
                    peer.pending = std::move(checkpoint);
                return send(peer, *reply.witnessSize, true);
            }
            return raiseAlarm(peer, checkpoint, reply.error);
        case WitnessOutcome::badProof:
            return raiseAlarm(peer, checkpoint, reply.error);
        case WitnessOutcome::unknownLog:
        case WitnessOutcome::refusedSignature:
        case WitnessOutcome::failed:
            return failed(peer, std::move(checkpoint), reply.error);
        }
    }

    void cosigned(Peer &peer, const Checkpoint &checkpoint, WitnessReply reply)
    {
        Cosignature cosignature{peer.address.verifier.keyName, checkpoint.size,
                                std::move(reply.cosignature), reply.cosignedAt};
        peer.failures = 0;
        peer.last = cosignature;
        {
            std::lock_guard lock(mutex);
            peer.status.cosignedSize = checkpoint.size;
            peer.status.cosignedAt = static_cast<std::int64_t>(reply.cosignedAt);
            peer.status.error.clear();
            peer.status.errorAt = 0;
        }
        // Called after the mutex is released, so that storing the cosignature does not hold up
        // status() and alarm().
        kept(cosignature);
        // A larger checkpoint that came during the exchange goes out at once, with the proof from
        // the size just cosigned; one that is not larger is dropped.
        if (peer.pending && peer.pending->size > checkpoint.size)
            send(peer, checkpoint.size, false);
        else
            peer.pending.reset();
        settleWaiters();
    }

    // Tries again after a wait that doubles up to the longest, with the
    // newest checkpoint by then.
    void failed(Peer &peer, Checkpoint checkpoint, const std::string &error)
    {
        {
            std::lock_guard lock(mutex);
            peer.status.error = error;
            peer.status.errorAt = nowSeconds();
        }
        if (!peer.pending)
            peer.pending = std::move(checkpoint);
        // With a first wait of 1 s and a longest of 60 s the waits are 1, 2, 4, 8, 16, 32 and then
        // 60 s. The exponent stops at 20, so that a long row of failures can't overflow the shift.
        // Only a cosignature sets the count back to 0.
        auto wait = timing.firstRetry * (1LL << std::min(peer.failures, 20u));
        ++peer.failures;
        // Stays busy through the wait, so that offer() only swaps the pending checkpoint and
        // starts no exchange beside the retry.
        peer.busy = true;
        peer.retry.expires_after(std::min<std::chrono::milliseconds>(wait, timing.longestRetry));
        peer.retry.async_wait([this, &peer](const boost::system::error_code &cancelled) {
            peer.busy = false;
            if (cancelled || !peer.pending)
                return;
            send(peer, peer.status.cosignedSize, false);
        });
    }

    // Nothing here clears an alarm, so it lasts as long as this object. firstAlarm keeps the first
    // text even when other witnesses follow. A witness in alarm is no longer waited for, hence the
    // settling at the end.
    void raiseAlarm(Peer &peer, const Checkpoint &checkpoint, const std::string &error)
    {
        std::string text =
            "świadek " + peer.address.verifier.keyName + " (" + peer.address.url +
            ") odmówił punktu kontrolnego o rozmiarze " + std::to_string(checkpoint.size) + ": " +
            error +
            ". Świadek widział inną historię dziennika niż ta baza: przywróconą starszą "
            "kopię bazy, drugi serwer z tym samym kluczem albo rozwidlenie";
        peer.pending.reset();
        {
            std::lock_guard lock(mutex);
            peer.status.alarm = text;
            peer.status.error = error;
            peer.status.errorAt = nowSeconds();
            if (firstAlarm.empty())
                firstAlarm = text;
        }
        // Said once the reports are held (firstAlarm is what holds them), so
        // that no report is taken after the journal says none is.
        writeLogLine("ALARM: " + text +
                     ". Przyjmowanie zgłoszeń wstrzymane (503). Sprawdź, czy działa tylko "
                     "jeden serwer z tym kluczem i czy baza nie jest starszą kopią; potem "
                     "uruchom serve ponownie (doc/organizatorzy.md, „Alarm świadka”)");
        settleWaiters();
    }

    // Answers the waiters whose checkpoint every witness not in alarm has cosigned.
    void settleWaiters()
    {
        for (auto waiter = waiters.begin(); waiter != waiters.end();) {
            // Only a cosignature of exactly the awaited size counts. Without any witnesses the
            // condition holds at once, and the answer is an empty list.
            bool all = std::all_of(peers.begin(), peers.end(), [&](const auto &peer) {
                return !peer->status.alarm.empty() ||
                       (peer->last && peer->last->size == waiter->size);
            });
            if (!all) {
                ++waiter;
                continue;
            }
            waiter->timer->cancel();
            auto done = std::move(waiter->done);
            std::uint64_t size = waiter->size;
            waiter = waiters.erase(waiter);
            done(cosignaturesOf(size));
        }
    }

    std::vector<Cosignature> cosignaturesOf(std::uint64_t size) const
    {
        std::vector<Cosignature> found;
        for (const auto &peer : peers)
            if (peer->last && peer->last->size == size)
                found.push_back(*peer->last);
        return found;
    }

    void wait(std::uint64_t size, std::chrono::milliseconds bound,
              std::function<void(std::vector<Cosignature>)> done)
    {
        waiters.push_back({size, std::move(done), std::make_unique<net::steady_timer>(io, bound)});
        auto waiter = std::prev(waiters.end());
        waiter->timer->async_wait([this, waiter](const boost::system::error_code &cancelled) {
            if (cancelled)
                return; // settled first
            auto done = std::move(waiter->done);
            std::uint64_t size = waiter->size;
            waiters.erase(waiter);
            done(cosignaturesOf(size));
        });
        // The cosignatures may be here already, with no further answer to come that would settle
        // this waiter.
        settleWaiters();
    }

    // Declared first and so destroyed last: the work guard and the timers of the peers and waiters
    // refer to it.
    net::io_context io{1};
    // Keeps it running while no exchange is under way.
    net::executor_work_guard<net::io_context::executor_type> work;
    net::ssl::context &trust;
    const ConsistencyProofs proofs;
    const CosignatureKept kept;
    const WitnessTiming timing;
    const std::function<std::int64_t()> nowSeconds;
    std::vector<std::unique_ptr<Peer>> peers;
    // A list, because each timer's handler holds an iterator to its own waiter, which adding or
    // erasing others must not disturb.
    std::list<Waiter> waiters;

    mutable std::mutex mutex; // over the peers' status and the first alarm
    std::string firstAlarm;
};

Witnesses::Witnesses(std::vector<WitnessAddress> witnesses, net::ssl::context &trust,
                     ConsistencyProofs proofs, CosignatureKept kept, WitnessTiming timing,
                     std::function<std::int64_t()> nowSeconds)
    : core_(std::make_shared<Core>(std::move(witnesses), trust, std::move(proofs), std::move(kept),
                                   timing, std::move(nowSeconds)))
{
    thread_ = std::thread([core = core_] { core->io.run(); });
}

Witnesses::~Witnesses()
{
    stop();
}

void Witnesses::checkpointSigned(std::uint64_t size, std::string note)
{
    ParsedNote parsed = parseNote(note);
    // Our own signer made it: a note that does not read is a fault here.
    assert(parsed.error.empty());
    // A plain pointer is enough, as the handler is queued in the core's own io_context; a shared
    // one there would let the core keep itself alive.
    net::post(core_->io, [core = core_.get(),
                          checkpoint = Checkpoint{size, std::move(note), std::move(parsed.text)}] {
        core->offer(checkpoint);
    });
}

// Returns at once. `done` runs on the witnesses' thread, or not at all if stop() comes first. It
// must not call stop(), which would have the thread join itself.
void Witnesses::whenCosigned(std::uint64_t size, std::chrono::milliseconds bound,
                             std::function<void(std::vector<Cosignature>)> done)
{
    net::post(core_->io, [core = core_.get(), size, bound, done = std::move(done)]() mutable {
        core->wait(size, bound, std::move(done));
    });
}

std::vector<WitnessFigures> Witnesses::status() const
{
    // The list of peers stays as the constructor made it; the mutex is for the figures inside.
    std::lock_guard lock(core_->mutex);
    std::vector<WitnessFigures> status;
    for (const auto &peer : core_->peers)
        status.push_back(peer->status);
    return status;
}

std::string Witnesses::alarm() const
{
    std::lock_guard lock(core_->mutex);
    return core_->firstAlarm;
}

// A second call, as from the destructor after Server::finish(), finds the thread already joined
// and does nothing.
void Witnesses::stop()
{
    if (!thread_.joinable())
        return;
    // The exchanges under way and the timers are dropped with the io_context,
    // their handlers never called.
    core_->io.stop();
    thread_.join();
}

} // namespace server
