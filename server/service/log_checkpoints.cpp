/*
 * Signs checkpoints of the growing log and keeps the newest one in memory as a copy of what the
 * database holds. start loads it, signIfGrown and signDeadline replace it through signCheckpoint,
 * and storeCosignature and refresh rebuild the published text from the database. One mutex guards
 * that copy, the callback and every use of store_. The callback for a new checkpoint runs after
 * the mutex is released, so it may call back into this class.
 */
#include "server/service/log_checkpoints.hpp"

#include "server/base/file.hpp"
#include "server/tlog/note.hpp"
#include "server/tlog/treehead.hpp"

#include <chrono>

namespace server
{

LogCheckpoints::LogCheckpoints(ReportStore store, KeyHandle key, std::string origin)
    : store_(std::move(store)), key_(std::move(key)), origin_(std::move(origin))
{
}

std::string LogCheckpoints::start()
{
    std::lock_guard lock(mutex_);
    return readNewest();
}

// With no stored checkpoint the members keep their values; on a fresh object signedSize_ stays 0,
// which the other methods read as none signed.
std::string LogCheckpoints::readNewest()
{
    CheckpointRead read = store_.readCheckpoint();
    if (!read.error.empty())
        return "nie można odczytać punktów kontrolnych dziennika: " + read.error;
    if (!read.checkpoint)
        return {};
    signedSize_ = read.checkpoint->size;
    signedAt_ = read.checkpoint->signedAt;
    note_ = read.checkpoint->note;
    published_ = note_;
    // The lines are joined with nothing between them, so each must bring its own newline.
    for (const std::string &line : read.checkpoint->cosignatures)
        published_ += line;
    return {};
}

// Empty also means there was nothing to do: too soon, an empty tree or no growth.
std::string LogCheckpoints::signIfGrown(UnixMicros now, bool atDeadline)
{
    std::unique_lock lock(mutex_);
    constexpr UnixMicros interval =
        std::chrono::duration_cast<std::chrono::microseconds>(checkpointInterval).count();
    // Tested before the tree is read, which spares the database a query on most calls in a busy
    // minute. After a checkpoint at 100 s, a call at 130 s stops here and one at 160 s goes on. A
    // signedAt_ of 0 means no checkpoint yet, so the first never waits.
    if (!atDeadline && signedAt_ != 0 && now - signedAt_ < interval)
        return {};
    TreeHeadRead tree = store_.readTreeHead();
    if (!tree.error.empty())
        return "nie można odczytać drzewa dziennika: " + tree.error;
    // A tree that did not grow is the last checkpoint's, which stays the
    // newest: one checkpoint a size.
    if (tree.size == 0 || tree.size <= signedSize_)
        return {};
    return signCheckpoint(lock, tree.size, tree.root, now);
}

// On success the lock comes back released, on an error still held; a caller that goes on must lock
// it again.
std::string LogCheckpoints::signCheckpoint(std::unique_lock<std::mutex> &lock, std::uint64_t size,
                                           const TreeHash &root, UnixMicros now)
{
    std::string note = signNote(treeHeadText({origin_, size, root, {}}), key_, origin_);
    if (note.empty())
        return "OpenSSL nie podpisał punktu kontrolnego dziennika";
    // Stored before the members change, so a failed write leaves the earlier checkpoint shown and
    // the next call can try again.
    if (std::string error = store_.storeCheckpoint(size, note, now); !error.empty())
        return "nie można zapisać punktu kontrolnego dziennika: " + error;
    signedSize_ = size;
    signedAt_ = now;
    note_ = note;
    published_ = note;
    // Copied under the lock, because setOnSigned may replace the member once it is released.
    auto onSigned = onSigned_;
    // std::mutex is not recursive: a callback that called newest or storeCosignature with the lock
    // still held would block itself.
    lock.unlock();
    if (onSigned)
        onSigned(StoredCheckpoint{size, std::move(note), now, {}});
    return {};
}

std::string LogCheckpoints::signDeadline(std::uint64_t size, ZonedTime deadline, UnixMicros now)
{
    std::unique_lock lock(mutex_);
    // Reads the tree as it was at `size` leaves, not the current one, which may already hold later
    // reports.
    TreeHeadRead tree = store_.readTreeHead(size);
    if (!tree.error.empty())
        return "nie można odczytać drzewa dziennika: " + tree.error;
    // Reports stamped after the deadline may have been signed into a larger
    // checkpoint already; that one holds this tree, and witnesses take only
    // growing ones.
    if (size > signedSize_) {
        if (std::string error = signCheckpoint(lock, size, tree.root, now); !error.empty())
            return error;
        // Another thread may have signed in between; the statement is unaffected, as it uses only
        // `size` and the root read above.
        lock.lock();
    }
    std::string statement =
        signNote(deadlineStatementText(origin_, deadline, size, tree.root), key_, origin_);
    if (statement.empty())
        return "OpenSSL nie podpisał terminu dziennika";
    std::string path = deadlineStatementPathFor(store_.path());
    if (std::string error = replaceFileDurably(path, statement, 0644); !error.empty())
        return "nie można zapisać terminu dziennika: " + error;
    return {};
}

std::string LogCheckpoints::refresh()
{
    std::lock_guard lock(mutex_);
    return readNewest();
}

std::string LogCheckpoints::published() const
{
    std::lock_guard lock(mutex_);
    return published_;
}

std::optional<StoredCheckpoint> LogCheckpoints::newest() const
{
    std::lock_guard lock(mutex_);
    // Size 0 can mark none because signIfGrown never signs an empty tree and signDeadline signs
    // only sizes above signedSize_.
    if (signedSize_ == 0)
        return std::nullopt;
    return StoredCheckpoint{signedSize_, note_, signedAt_, {}};
}

std::string LogCheckpoints::writeCosignedDeadline(std::uint64_t size,
                                                  const std::vector<std::string> &cosignatures)
{
    std::lock_guard lock(mutex_);
    // Read by size, since note_ may already belong to a larger checkpoint.
    CheckpointRead read = store_.readCheckpoint(size);
    if (!read.error.empty())
        return "nie można odczytać punktu kontrolnego dziennika z terminu: " + read.error;
    // Happens when signDeadline found a larger checkpoint and none of exactly this size was ever
    // stored.
    if (!read.checkpoint)
        return "brak punktu kontrolnego dziennika o rozmiarze " + std::to_string(size);
    std::string text = read.checkpoint->note;
    for (const std::string &line : cosignatures)
        text += line;
    std::string path = cosignedDeadlinePathFor(store_.path());
    if (std::string error = replaceFileDurably(path, text, 0644); !error.empty())
        return "nie można zapisać punktu kontrolnego dziennika z terminu: " + error;
    return {};
}

ConsistencyRead LogCheckpoints::consistencyProof(std::uint64_t oldSize, std::uint64_t newSize)
{
    // Proofs read through the same connection as signing, so they take their turn under the mutex.
    std::lock_guard lock(mutex_);
    return store_.readConsistencyProof(oldSize, newSize);
}

std::string LogCheckpoints::storeCosignature(std::uint64_t size, const std::string &witness,
                                             const std::string &line)
{
    std::lock_guard lock(mutex_);
    if (std::string error = store_.storeCosignature(size, witness, line); !error.empty())
        return "nie można zapisać kontrasygnaty świadka " + witness + ": " + error;
    // Rebuilds from the newest checkpoint, so a cosignature for an older size is stored but does
    // not appear in published_.
    return readNewest();
}

void LogCheckpoints::setOnSigned(std::function<void(const StoredCheckpoint &)> onSigned)
{
    std::lock_guard lock(mutex_);
    onSigned_ = std::move(onSigned);
}

std::string deadlineStatementPathFor(const std::string &databasePath)
{
    return databasePath + ".termin-dziennika.txt";
}

std::string cosignedDeadlinePathFor(const std::string &databasePath)
{
    return databasePath + ".punkt-dziennika.txt";
}

std::string deadlineStatementText(std::string_view origin, ZonedTime deadline, std::uint64_t size,
                                  const TreeHash &root)
{
    TreeHead head{std::string(origin), size, root, {}};
    std::string checkpoint = treeHeadText(head); // origin, size and root, one a line
    // Drops the origin line, which the statement places after its own heading:
    // "log.example/x\n42\n<root>\n" leaves "42\n<root>\n".
    std::string rest = checkpoint.substr(checkpoint.find('\n') + 1);
    return "zglos-termin-dziennika-1\n" + std::string(origin) + "\ntermin " +
           formatIsoInOffset(deadline.unixSeconds * 1'000'000, deadline.utcOffsetSeconds) + "\n" +
           rest;
}

std::string defaultLogOrigin(const std::string &host, const std::optional<ZonedTime> &deadline)
{
    if (!deadline)
        return host + "/zgloszenia";
    // The offset is added first so that the date is the deadline's local one: 23:30 UTC with an
    // offset of 3600 s is 00:30 the next day. The first ten characters are the date before the
    // 'T'.
    CivilSecond day = civilFromSeconds(deadline->unixSeconds + deadline->utcOffsetSeconds);
    return host + "/etap-" + formatCivil(day, 'T').substr(0, 10);
}

std::string checkLogOrigin(std::string_view origin)
{
    constexpr std::size_t maxOriginBytes = 255;
    if (origin.empty())
        return "--log-origin wymaga nazwy dziennika, np. zgloszenia.example.org/etap-2";
    // Counts bytes, not characters: a Polish letter such as "ż" takes two in UTF-8.
    if (origin.size() > maxOriginBytes)
        return "--log-origin: nazwa dziennika ma więcej niż " + std::to_string(maxOriginBytes) +
               " bajtów";
    if (!isValidKeyName(origin))
        return "--log-origin: nazwa dziennika nie może zawierać spacji, znaku „+”, końca "
               "wiersza ani innych znaków sterujących i musi być w UTF-8: " +
               std::string(origin);
    return {};
}

} // namespace server
