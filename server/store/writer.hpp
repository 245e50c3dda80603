// The group-commit writer: one thread that owns the database connection and
// stores reports as they come. Every report that arrives while a commit is
// under way joins the next one, so a burst costs one disk flush per batch,
// not per report, and the network threads never wait for the disk. Each
// report's completion runs only after its batch is durably committed (or has
// failed, and then nothing of the batch is stored). A commit counts only
// while the database's path still names the file it went into: once the
// file is deleted or replaced, reports and health checks fail until it is
// back.
#pragma once

#include "server/metrics/metrics.hpp"
#include "server/store/storage.hpp"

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

// What became of one report: its number, or why it was not stored.
struct StoreOutcome {
    std::int64_t number = 0;
    std::string error; // empty when stored
};

class ReportWriter
{
public:
    using StoreCompletion = std::function<void(const StoreOutcome &)>;
    using HealthCompletion = std::function<void(bool writable)>;

    // Takes over `database`, opened from `file`; `deadlineSeconds`, when
    // set, marks late reports in the log. The thread starts at once.
    ReportWriter(Database database, DatabaseFile file, std::optional<std::int64_t> deadlineSeconds);
    // Stores what was queued, then stops the thread.
    ~ReportWriter();
    ReportWriter(const ReportWriter &) = delete;
    ReportWriter &operator=(const ReportWriter &) = delete;

    // Queues `report`; `done` runs on the writer's thread after the commit
    // that holds it (or its failure), so it must only hand the outcome on.
    void submit(NewReport report, StoreCompletion done);

    // Finds out on the writer's thread whether the database takes writes,
    // by a commit: the batch's own when reports are queued with the check,
    // otherwise an empty write (the schema version set to itself); and
    // whether its file is still the one at its path.
    void checkHealth(HealthCompletion done);

    // Stores what is queued and stops the thread; later submissions fail.
    void stop();

    // Records every commit and write probe in `metrics` from now on; call
    // before the first submission. `metrics` must outlive the writer.
    void recordInto(Metrics &metrics) { metrics_ = &metrics; }

private:
    struct PendingReport {
        NewReport report;
        StoreCompletion done;
    };

    void run();
    void storeBatch(std::vector<PendingReport> &reports, std::vector<HealthCompletion> &checks);
    bool fileInPlace();

    Database database_;
    DatabaseFile file_;
    std::string fileProblem_; // what was last found wrong with file_; said once
    std::optional<std::int64_t> deadlineSeconds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<PendingReport> queuedReports_;
    std::vector<HealthCompletion> queuedChecks_;
    bool stopping_ = false;
    Metrics *metrics_ = nullptr;
    std::thread thread_;
};

// The log line of a stored report, without its line feed: "zgłoszenie nr 7:
// <sha256> od 192.0.2.1, 2022-03-27 23:59:58.123456 UTC" and ", po terminie"
// when after `deadlineSeconds`.
std::string reportLogLine(std::int64_t number, const NewReport &report,
                          std::optional<std::int64_t> deadlineSeconds);

} // namespace server
