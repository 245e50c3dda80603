// The checkpoint serve signs at the stage's deadline (evidence/checkpoint.hpp):
// taken on the writer's thread once every report received by the deadline
// is stored, so that none received in time is stored after it; written to
// the journal and, whole or not at all, to a file beside the database; and
// kept for the status page, which asks the organizers to publish it.
#pragma once

#include "server/base/clock.hpp"
#include "server/evidence/keys.hpp"
#include "server/store/storage.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace server
{

// The file beside the database `databasePath` that holds its checkpoint.
std::string checkpointPathFor(const std::string &databasePath);

class DeadlineCheckpoint
{
public:
    // `store` reads the database the writer writes (a read-only connection
    // of its own); `key` is the chain's private key.
    DeadlineCheckpoint(ReportStore store, KeyHandle key, ZonedTime deadline);

    // Signs the checkpoint over the chain as stored now. Run on the
    // writer's thread between two commits, after everything queued before
    // it was stored, so that the chain stands still while it is read. How
    // many reports it covers, from the first; nothing when it was not signed.
    std::optional<std::int64_t> take();

    // For a server started after the deadline: keeps the checkpoint the
    // file beside the database holds, when it is this key's, for this
    // deadline, signed at it; says in the journal what it found. Empty, or
    // why the server must not take reports: the database does not hold the
    // history that checkpoint signed (an older copy put back), so the
    // numbers it would give have genuine receipts already.
    std::string adoptSigned();

    // The signed block once there is one, else empty; any thread.
    std::string published() const;

    const std::string &path() const { return path_; }

private:
    void publish(std::string block);

    ReportStore store_;
    KeyHandle key_;
    std::string keyIdentifier_;
    ZonedTime deadline_;
    std::string path_;
    mutable std::mutex mutex_;
    std::string published_;
};

} // namespace server
