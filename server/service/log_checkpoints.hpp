// The checkpoints serve signs over the log's tree (store/treerows.hpp): a
// signed note in the common checkpoint form (origin line, tree size, base64
// root) under the receipt key, with the origin as the key's name. One is
// signed when the tree has grown, at most a minute after the one before
// while reports come in (so the first report after a quiet spell gets one
// at once), at start and at a stop when the tree outgrew the last one, and at the
// deadline, after every report stamped by then. Each is stored in the
// database before it is shown; GET /checkpoint shows the newest with the
// cosignatures its witnesses gave.
#pragma once

#include "server/base/clock.hpp"
#include "server/evidence/keys.hpp"
#include "server/store/storage.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace server
{

// The least time between two checkpoints while reports come in.
inline constexpr std::chrono::seconds checkpointInterval{60};

class LogCheckpoints
{
public:
    // `store` is a connection of its own to the database the writer
    // writes; `key` the receipt key; `origin` the log's name.
    LogCheckpoints(ReportStore store, KeyHandle key, std::string origin);

    // Reads the checkpoint stored last, to go on from it; empty or why not.
    std::string start();

    // Signs and stores a checkpoint when the tree is larger than the last
    // one's and, unless `now` is the deadline's, checkpointInterval has
    // passed since it. Empty, or why it could not (the journal says it).
    std::string signIfGrown(UnixMicros now, bool atDeadline);

    // At the deadline, once every report received by then is stored: the
    // first `size` leaves are those reports. Signs the checkpoint of that
    // tree when none of it or a larger one was signed, then the deadline's
    // statement (deadlineStatementText) naming it, written whole to
    // deadlineStatementPathFor beside the database. Empty, or why not.
    std::string signDeadline(std::uint64_t size, ZonedTime deadline, UnixMicros now);

    // Reads the newest checkpoint and its cosignatures again, for after a
    // witness's cosignature was stored. Empty or why not.
    std::string refresh();

    // The newest checkpoint note with its cosignature lines; empty when
    // none was signed. Any thread.
    std::string published() const;

    // The newest checkpoint as signed, without cosignatures; none before
    // the first. For witnesses that have not seen it yet.
    std::optional<StoredCheckpoint> newest() const;

    // The checkpoint of `size` leaves with `cosignatures` after its
    // signature, written whole to cosignedDeadlinePathFor beside the
    // database: the deadline's checkpoint as the witnesses vouched for it.
    // Empty, or why not.
    std::string writeCosignedDeadline(std::uint64_t size,
                                      const std::vector<std::string> &cosignatures);

    // The consistency proof between two sizes of the log, for a witness.
    ConsistencyRead consistencyProof(std::uint64_t oldSize, std::uint64_t newSize);

    // Keeps `witness`'s cosignature line for the checkpoint of `size` and
    // shows it with the checkpoint. Empty or why not.
    std::string storeCosignature(std::uint64_t size, const std::string &witness,
                                 const std::string &line);

    // Called, on the thread that signed it, with each checkpoint once it is
    // stored: where the witnesses are asked to cosign it.
    void setOnSigned(std::function<void(const StoredCheckpoint &)> onSigned);

    const std::string &origin() const { return origin_; }

private:
    std::string readNewest(); // under mutex_
    // Signs and stores the checkpoint of the tree of `size` leaves with
    // root `root`, shows it and hands it on; under `lock`, which it gives up.
    std::string signCheckpoint(std::unique_lock<std::mutex> &lock, std::uint64_t size,
                               const TreeHash &root, UnixMicros now);

    ReportStore store_;
    KeyHandle key_;
    std::string origin_;
    mutable std::mutex mutex_;
    std::uint64_t signedSize_ = 0;
    UnixMicros signedAt_ = 0;
    std::string note_;      // the newest checkpoint's note as signed
    std::string published_; // note_ and its cosignatures
    std::function<void(const StoredCheckpoint &)> onSigned_;
};

// The file beside the database `databasePath` that holds the log's
// deadline statement.
std::string deadlineStatementPathFor(const std::string &databasePath);

// Where the deadline's checkpoint is written with the cosignatures its
// witnesses gave within deadlineCosignatureWait: "<db>.punkt-dziennika.txt".
std::string cosignedDeadlinePathFor(const std::string &databasePath);

// The deadline statement's text, a signed note's body under the log's key:
//   zglos-termin-dziennika-1
//   <origin>
//   termin <the deadline, ISO 8601 to the second with its offset>
//   <size: the leaves that hold every report received by the deadline>
//   <the base64 root of that tree>
// A note of its own rather than a checkpoint's extension line, so that the
// checkpoint stays one any witness or verifier reads and one a tree size.
std::string deadlineStatementText(std::string_view origin, ZonedTime deadline, std::uint64_t size,
                                  const TreeHash &root);

// The log's name when --log-origin is not given: "<host>/etap-<date>", the
// host the certificate's DNS name (`certificateName`) or, for plain HTTP,
// the listen address and port, the date the deadline's own (YYYY-MM-DD);
// "<host>/zgloszenia" without a deadline.
std::string defaultLogOrigin(const std::string &host, const std::optional<ZonedTime> &deadline);

// Why `origin` can't name a log, in Polish; empty when it can: it is the
// checkpoint's first line and its signature's key name, so it must be a
// key name (not empty, no space, no '+', no control character), no longer
// than 255 bytes.
std::string checkLogOrigin(std::string_view origin);

} // namespace server
