/*
 * Gives the status page one signed checkpoint for the deadline. A server running at the deadline
 * calls take, which reads and checks the stored chain, signs the part the deadline covers, then
 * writes it to a file and the journal; one started later calls adoptSigned, which reuses that file
 * if it is genuine and the database still holds its history. Both end in publish, and published
 * hands the block to other threads. The mutex covers only published_, so take and adoptSigned,
 * which share store_, must not run at the same time.
 */
#include "server/service/deadline_checkpoint.hpp"

#include "server/base/file.hpp"
#include "server/base/plural.hpp"
#include "server/base/text.hpp"
#include "server/evidence/checkpoint.hpp"
#include "server/store/chainview.hpp"

#include <fcntl.h>

#include <span>
#include <vector>

namespace server
{

namespace
{

constexpr std::size_t maxCheckpointBytes = 64 * 1024;

std::string deadlineText(ZonedTime deadline)
{
    // The formatter takes microseconds: a deadline of 90 s is passed as 90,000,000.
    return formatIsoInOffset(deadline.unixSeconds * 1'000'000, deadline.utcOffsetSeconds);
}

// Why the database `store` reads does not hold the history `checkpoint`
// (from the file `path`) signed, naming both; empty when it does.
std::string checkHistoryAgainstCheckpoint(ReportStore &store, const Checkpoint &checkpoint,
                                          const std::string &path)
{
    std::string refused = "baza " + store.path() + " nie ma historii punktu kontrolnego z " + path;
    ChainRead read = store.readChain();
    if (!read.error.empty())
        return refused + ": nie można odczytać bazy: " + read.error;
    // Compared with the chain recomputed from the rows just read; an empty difference means the
    // signed history is still there.
    std::string differs = compareHistory(checkpoint, recomputeChain(read).reports);
    if (differs.empty())
        return {};
    return refused + " (" + differs +
           "): to starsza kopia albo inna baza; nie przyjmę zgłoszeń, bo dostałyby numery, "
           "które mają już podpisane potwierdzenia; przywróć bazę, nad którą podpisano punkt "
           "kontrolny";
}

// Says in the journal why the checkpoint was not signed.
std::optional<std::int64_t> refuse(const std::string &reason)
{
    writeLogLine(reason);
    return std::nullopt;
}

} // namespace

std::string checkpointPathFor(const std::string &databasePath)
{
    return databasePath + ".punkt-kontrolny.txt";
}

// The identifier and the path are computed from the members, since the parameters have been moved
// from by then. This relies on store_ and key_ being declared before keyIdentifier_ and path_.
DeadlineCheckpoint::DeadlineCheckpoint(ReportStore store, KeyHandle key, ZonedTime deadline)
    : store_(std::move(store)), key_(std::move(key)), keyIdentifier_(keyIdentifier(key_)),
      deadline_(deadline), path_(checkpointPathFor(store_.path()))
{
}

// Each check returns before anything is written or published, so a refusal leaves an earlier file
// and the published block as they were.
std::optional<std::int64_t> DeadlineCheckpoint::take()
{
    std::string refused = "nie podpisano punktu kontrolnego z terminu " + deadlineText(deadline_);
    ChainRead read = store_.readChain();
    if (!read.error.empty())
        return refuse(refused + ": nie można odczytać bazy: " + read.error);
    // A chain under another key would give a checkpoint whose key identifier does not match its
    // reports.
    if (read.keyIdentifier != keyIdentifier_)
        return refuse(refused + ": łańcuch bazy nie jest pod kluczem serwera");
    RecomputedChain chain = recomputeChain(read);
    // A chain changed behind the server's back is not signed as its own.
    if (chain.differs)
        return refuse(refused + ": łańcuch w bazie się nie zgadza od zgłoszenia " + chain.reason +
                      " (zglos-serwer audit powie więcej)");
    // Only a view into chain.reports, so chain must live until the checkpoint is made. If five
    // reports are stored and coveredAtDeadline gives 3, the checkpoint covers the first three.
    std::span<const LinkedReport> reports = chain.reports;
    Checkpoint checkpoint = checkpointOf(
        keyIdentifier_, reports.first(coveredAtDeadline(reports, deadline_.unixSeconds)), deadline_,
        currentUnixMicros(), false);
    std::string block = signCheckpoint(key_, checkpoint);
    if (block.empty())
        return refuse(refused + ": OpenSSL nie podpisał");

    std::vector<std::string> lines{
        "punkt kontrolny z terminu " + deadlineText(deadline_) + ": do zgłoszenia nr " +
        std::to_string(checkpoint.lastNumber) + ", " + counted(checkpoint.count, reportForms) +
        "; opublikuj go teraz (ogłoszenie etapu, strona konkursu); jest w pliku " + path_ +
        " i na stronie stanu:"};
    // For "ab\ncd\n" end is 2, then 5, giving "ab" and "cd"; start is then 6, the size, so no
    // empty line follows.
    for (std::size_t start = 0; start < block.size();) {
        std::size_t end = block.find('\n', start);
        lines.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    // A failed write does not undo the signing: the block still goes to the journal and the status
    // page, and the journal says the file is missing.
    if (std::string error = replaceFileDurably(path_, block, 0644); !error.empty())
        lines.push_back(error + "; punkt kontrolny jest tylko w dzienniku i na stronie stanu");
    writeLogLines(lines);
    // The block is moved away here, so its journal lines had to be cut from it before.
    publish(std::move(block));
    return checkpoint.count;
}

// Only a genuine checkpoint that the database contradicts gives an error. A missing file or one
// that does not match is just noted in the journal, and the server may start without a published
// checkpoint.
std::string DeadlineCheckpoint::adoptSigned()
{
    std::string later = "termin " + deadlineText(deadline_) +
                        " minął przed startem serwera, więc punktu kontrolnego w terminie już nie "
                        "podpiszę";
    std::string madeAfterwards = "; zrobiony później podpisze zglos-serwer checkpoint --db " +
                                 store_.path() + " --at " + deadlineText(deadline_) +
                                 " --receipt-key PLIK";
    WholeFile file = readWholeFile(AT_FDCWD, path_, maxCheckpointBytes, false);
    // Every read failure is treated alike, as no checkpoint to adopt.
    if (file.failure != ReadFailure::none) {
        writeLogLine(later + "; nie ma go w " + path_ + madeAfterwards);
        return {};
    }
    ReadCheckpoint read = readSignedCheckpoint(file.bytes);
    // The parse error is tested first, so the fields of a checkpoint that was not read are never
    // compared. The moment is compared in Unix seconds, so the same instant written with another
    // offset still matches.
    bool ours = read.error.empty() && checkCheckpointSignature(key_, read).empty() &&
                read.checkpoint.keyIdentifier == keyIdentifier_ &&
                read.checkpoint.moment.unixSeconds == deadline_.unixSeconds &&
                !read.checkpoint.madeAfterwards;
    if (!ours) {
        writeLogLine(later + "; " + path_ +
                     " nie ma punktu podpisanego w tym terminie tym kluczem" + madeAfterwards);
        return {};
    }
    // Reached only for a checkpoint signed with this key, so a stray file at this path can't keep
    // the server from starting.
    if (std::string error = checkHistoryAgainstCheckpoint(store_, read.checkpoint, path_);
        !error.empty())
        return error;
    writeLogLine("punkt kontrolny z terminu " + deadlineText(deadline_) + " jest w " + path_ +
                 " (do zgłoszenia nr " + std::to_string(read.checkpoint.lastNumber) +
                 "); pokazuję go na stronie stanu");
    // The bytes are shown as read, not signed again, so the status page gives the same block as
    // the file.
    publish(file.bytes);
    return {};
}

std::string DeadlineCheckpoint::published() const
{
    // The copy is made before the lock is released, so the caller's string is its own.
    std::lock_guard lock(mutex_);
    return published_;
}

void DeadlineCheckpoint::publish(std::string block)
{
    std::lock_guard lock(mutex_);
    published_ = std::move(block);
}

} // namespace server
