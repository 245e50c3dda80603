// The group-commit writer: one thread that owns the store and stores writes
// as they come (reports, and SMS messages). Every write that arrives while a
// commit is under way joins the next one, so a burst costs one disk flush
// per batch, not per write, and the network threads never wait for the
// disk. Each write's completion runs only after its batch is durably
// committed (or has failed, and then nothing of the batch is stored). A commit counts only
// while the database's path still names the file it went into, and its -wal
// and -shm the log and index it was written through: once one of them is
// deleted or replaced, the log's commits are copied into the main file and
// reports and health checks fail until the files are back; once the main
// file itself is gone or replaced, the whole open database is copied into a
// new file beside it, for the organizer to put in its place. While no write
// comes the files are still looked at (idleCheckInterval). A store that
// holds a receipt key signs each report in the commit that stores it (a
// batch's signatures made by the store's signing helpers while this thread
// stores its rows), and the report's completion gets the receipt.
#pragma once

#include "server/metrics/metrics.hpp"
#include "server/store/sink.hpp"
#include "server/store/storage.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace server
{

// How often the writer looks at the database's files while no write comes.
inline constexpr std::chrono::milliseconds idleCheckInterval{500};

class ReportWriter : public ReportSink
{
public:
    // Takes over `store`; `deadlineSeconds`, when set, marks late reports in
    // the log. The thread starts at once.
    ReportWriter(ReportStore store, std::optional<std::int64_t> deadlineSeconds);
    // Stores what was queued, then stops the thread.
    ~ReportWriter() override;
    ReportWriter(const ReportWriter &) = delete;
    ReportWriter &operator=(const ReportWriter &) = delete;

    // Queues `report`; `done` runs on the writer's thread after the commit
    // that holds it (or its failure), so it must only hand the outcome on.
    void submit(NewReport report, StoreCompletion done) override;

    // Queues `message` the same way.
    void submitSms(SmsMessage message, SmsCompletion done) override;

    // Finds out on the writer's thread whether the database takes writes,
    // by a commit: the batch's own when reports are queued with the check,
    // otherwise an empty write (the schema version set to itself); and
    // whether its file is still the one at its path.
    void checkHealth(HealthCompletion done) override;

    // Stores what is queued and stops the thread; later submissions fail.
    void stop();

    // Records every commit and write probe in `metrics` from now on; call
    // before the first submission. `metrics` must outlive the writer.
    void recordInto(Metrics &metrics) { metrics_ = &metrics; }

private:
    // What arrived together: stored in one commit, then answered.
    struct Pending {
        WriteBatch batch;
        std::vector<StoreCompletion> reportsDone; // one a report of the batch
        std::vector<SmsCompletion> smsDone;       // one a message of the batch
        std::vector<HealthCompletion> checks;
        bool empty() const { return reportsDone.empty() && smsDone.empty() && checks.empty(); }
    };

    void run();
    void storeBatch(Pending &pending);
    void answer(Pending &pending, const BatchResult &committed);
    void logStored(const WriteBatch &batch, const BatchResult &committed, CommitRecord &commit);
    bool fileInPlace();
    void saveOpenDatabase();
    void saveLog();
    void rescueDatabase();

    ReportStore store_;
    std::string fileProblem_; // what was last found wrong with the store's file; said once
    // What the open database holds is safe since fileProblem_: the log's
    // commits in the main file, or the whole database in a rescued copy.
    bool saved_ = false;
    std::string saveError_; // why the last try to save it failed; said once
    std::optional<std::int64_t> deadlineSeconds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Pending queued_;
    bool stopping_ = false;
    Metrics *metrics_ = nullptr;
    std::thread thread_;
};

// What a batch held, for the log: "3 zgłoszeń", "1 wiadomości SMS", "2
// zgłoszeń i 1 wiadomości SMS", in the case that follows "nie zapisano".
std::string batchContents(const WriteBatch &batch);

// The log line of a stored report, without its line feed: "zgłoszenie nr 7:
// <sha256> od 192.0.2.1, 2022-03-27 23:59:58.123456 UTC" and ", po terminie"
// when after `deadlineSeconds`.
std::string reportLogLine(std::int64_t number, const NewReport &report,
                          std::optional<std::int64_t> deadlineSeconds);

} // namespace server
