#include "server/store/writer.hpp"

#include "server/base/plural.hpp"
#include "server/base/text.hpp"

#include <chrono>

namespace server
{

std::string reportLogLine(std::int64_t number, const NewReport &report,
                          std::optional<std::int64_t> deadlineSeconds)
{
    std::string line = "zgłoszenie nr " + std::to_string(number) + ": " + report.sha256 + " od " +
                       report.clientAddress + ", " + formatIsoUtc(report.received);
    if (deadlineSeconds && !isAtOrBefore(report.received, *deadlineSeconds))
        line += ", po terminie";
    return line;
}

ReportWriter::ReportWriter(Database database, DatabaseFile file,
                           std::optional<std::int64_t> deadlineSeconds)
    : database_(std::move(database)), file_(std::move(file)), deadlineSeconds_(deadlineSeconds),
      thread_([this] { run(); })
{
}

ReportWriter::~ReportWriter()
{
    stop();
}

void ReportWriter::submit(NewReport report, StoreCompletion done)
{
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queuedReports_.push_back({std::move(report), std::move(done)});
            wake_.notify_one();
            return;
        }
    }
    done(StoreOutcome{0, "serwer kończy pracę"});
}

void ReportWriter::checkHealth(HealthCompletion done)
{
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queuedChecks_.push_back(std::move(done));
            wake_.notify_one();
            return;
        }
    }
    done(false);
}

void ReportWriter::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
}

void ReportWriter::run()
{
    std::vector<PendingReport> reports;
    std::vector<HealthCompletion> checks;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] {
                return stopping_ || !queuedReports_.empty() || !queuedChecks_.empty();
            });
            if (queuedReports_.empty() && queuedChecks_.empty())
                return; // stopping, and nothing left to store
            reports.swap(queuedReports_);
            checks.swap(queuedChecks_);
        }
        storeBatch(reports, checks);
        reports.clear();
        checks.clear();
    }
}

bool ReportWriter::fileInPlace()
{
    std::string problem = checkDatabaseFile(file_);
    if (problem != fileProblem_) {
        // Said when it changes, not at every report.
        if (!problem.empty())
            writeLogLine("zglos-serwer: " + problem +
                         "; zgłoszenia i /healthz dostają 503, dopóki otwarta baza nie wróci pod "
                         "tę ścieżkę (albo uruchom serwer ponownie)");
        else
            writeLogLine("zglos-serwer: plik bazy " + file_.path +
                         " znów jest otwartą bazą; przyjmuję zgłoszenia");
        fileProblem_ = problem;
    }
    return problem.empty();
}

void ReportWriter::storeBatch(std::vector<PendingReport> &reports,
                              std::vector<HealthCompletion> &checks)
{
    // Checked before writing, so that nothing goes into a lost file, and
    // again after the commit, before any report is acknowledged.
    bool writable = fileInPlace();
    CommitRecord commit;
    auto started = std::chrono::steady_clock::now();
    if (!reports.empty()) {
        std::vector<NewReport> batch;
        batch.reserve(reports.size());
        for (PendingReport &pending : reports)
            batch.push_back(std::move(pending.report));
        AppendResult appended;
        if (writable) {
            appended = appendReports(database_.get(), batch);
            if (appended.error.empty() && !fileInPlace())
                appended = {{}, fileProblem_};
            else if (!appended.error.empty())
                writeLogLine("nie zapisano " +
                             counted(static_cast<std::int64_t>(batch.size()),
                                     CountForms{"zgłoszenia", "zgłoszeń", "zgłoszeń"}) +
                             ", odpowiedziano 503: " + appended.error);
        } else {
            appended.error = fileProblem_;
        }
        commit.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        commit.reports = batch.size();
        commit.error = appended.error;
        writable = appended.error.empty();
        if (writable) {
            // One write for the batch keeps its lines together.
            std::string log;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (i > 0)
                    log += '\n';
                log += reportLogLine(appended.numbers[i], batch[i], deadlineSeconds_);
                if (deadlineSeconds_ && !isAtOrBefore(batch[i].received, *deadlineSeconds_))
                    ++commit.late;
            }
            writeLogLine(log);
        }
        // Counted before any answer goes out, so that the metrics never
        // show fewer reports than were acknowledged.
        if (metrics_ != nullptr)
            metrics_->recordCommit(commit, currentUnixMicros());
        for (std::size_t i = 0; i < reports.size(); ++i)
            reports[i].done(writable ? StoreOutcome{appended.numbers[i], {}}
                                     : StoreOutcome{0, appended.error});
    } else if (!checks.empty()) {
        writable = writable && probeWrite(database_.get()).empty() && fileInPlace();
        commit.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!writable)
            commit.error = fileProblem_.empty() ? "próbny zapis się nie udał" : fileProblem_;
        if (metrics_ != nullptr)
            metrics_->recordCommit(commit, currentUnixMicros());
    }
    for (HealthCompletion &done : checks)
        done(writable);
}

} // namespace server
