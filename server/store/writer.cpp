#include "server/store/writer.hpp"

#include "server/base/handoff.hpp"
#include "server/base/plural.hpp"
#include "server/base/text.hpp"

#include <cassert>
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

std::string batchContents(const WriteBatch &batch)
{
    std::string reports = counted(static_cast<std::int64_t>(batch.reports.size()),
                                  CountForms{"zgłoszenia", "zgłoszeń", "zgłoszeń"});
    std::string messages =
        counted(static_cast<std::int64_t>(batch.smsMessages.size()),
                CountForms{"wiadomości SMS", "wiadomości SMS", "wiadomości SMS"});
    if (batch.smsMessages.empty())
        return reports;
    if (batch.reports.empty())
        return messages;
    return reports + " i " + messages;
}

ReportWriter::ReportWriter(ReportStore store, std::optional<std::int64_t> deadlineSeconds)
    : store_(std::move(store)), deadlineSeconds_(deadlineSeconds), thread_([this] { run(); })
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
            queued_.batch.reports.push_back(std::move(report));
            queued_.reportsDone.push_back(std::move(done));
            wake_.notify_one();
            return;
        }
    }
    done(StoreOutcome{0, "serwer kończy pracę", {}});
}

void ReportWriter::submitSms(SmsMessage message, SmsCompletion done)
{
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queued_.batch.smsMessages.push_back(std::move(message));
            queued_.smsDone.push_back(std::move(done));
            wake_.notify_one();
            return;
        }
    }
    done(SmsOutcome{false, 0, "serwer kończy pracę"});
}

void ReportWriter::checkHealth(HealthCompletion done)
{
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queued_.checks.push_back(std::move(done));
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
    for (;;) {
        Pending pending;
        {
            std::unique_lock lock(mutex_);
            bool woken = wake_.wait_for(lock, idleCheckInterval,
                                        [&] { return stopping_ || !queued_.empty(); });
            if (!woken) {
                // Idle: the files are looked at all the same, so that a log
                // deleted between reports is saved before a crash can lose it.
                lock.unlock();
                fileInPlace();
                continue;
            }
            if (queued_.empty())
                return; // stopping, and nothing left to store
            std::swap(pending, queued_);
        }
        storeBatch(pending);
    }
}

bool ReportWriter::fileInPlace()
{
    std::string problem = store_.checkFile();
    if (problem != fileProblem_) {
        // Said when it changes, not at every report.
        if (problem.empty())
            writeLogLine("plik bazy " + store_.path() +
                         " znów jest otwartą bazą; przyjmuję zgłoszenia");
        fileProblem_ = problem;
        saved_ = false;
        saveError_.clear();
    }
    if (!problem.empty() && !saved_)
        saveOpenDatabase();
    return problem.empty();
}

void ReportWriter::saveOpenDatabase()
{
    // Acknowledged reports may now be only in the files this process holds
    // open; with them gone from the path they would die with the process.
    // Tried again at every check (each report, each health check, and each
    // second while idle) until done.
    if (store_.mainFileInPlace())
        saveLog();
    else
        rescueDatabase();
}

void ReportWriter::saveLog()
{
    if (saveError_.empty())
        writeLogLine(fileProblem_ + "; zgłoszenia i /healthz dostają 503; przenoszę zapisy z "
                                    "dziennika otwartej bazy do pliku bazy");
    LogSave saved = store_.saveLog();
    if (saved.error.empty()) {
        saved_ = true;
        writeLogLine("zapisy z dziennika otwartej bazy przeniesiono do pliku bazy " +
                     store_.path() +
                     "; żadne przyjęte zgłoszenie nie przepadło; aby znów przyjmować "
                     "zgłoszenia, uruchom serwer ponownie (systemctl restart zglos-serwer)");
    } else if (saved.error != saveError_) {
        writeLogLine("nie udało się jeszcze przenieść zapisów z dziennika do pliku bazy " +
                     store_.path() + ": " + saved.error +
                     "; nie zatrzymuj serwera, ponawiam co pół sekundy");
    }
    saveError_ = saved.error;
}

void ReportWriter::rescueDatabase()
{
    const std::string &path = store_.path();
    RescuedCopy copy = store_.rescueCopy(currentUnixMicros());
    if (!copy.error.empty()) {
        if (copy.error != saveError_)
            writeLogLine(fileProblem_ +
                         "; zgłoszenia i /healthz dostają 503; nie udało się zapisać kopii "
                         "otwartej bazy obok " +
                         path + ": " + copy.error +
                         "; nie zatrzymuj serwera: przyjęte zgłoszenia są teraz tylko w otwartej "
                         "bazie; ponawiam co pół sekundy");
        saveError_ = copy.error;
        return;
    }
    saved_ = true;
    // The one thing to do, said whole: the -wal and -shm at the path belong
    // to the file that was there and must not be laid over the copy.
    writeLogLine(fileProblem_ +
                 "; zgłoszenia i /healthz dostają 503; wszystkie przyjęte "
                 "zgłoszenia są w kopii otwartej bazy " +
                 copy.path +
                 "; aby znów przyjmować zgłoszenia: zatrzymaj serwer (systemctl stop "
                 "zglos-serwer), usuń " +
                 path + "-wal i " + path + "-shm, jeśli są, przenieś " + copy.path + " na " + path +
                 " i uruchom serwer");
}

void ReportWriter::storeBatch(Pending &pending)
{
    // Checked before writing, so that nothing goes into a lost file, and
    // again after the commit, before any write is acknowledged.
    bool writable = fileInPlace();
    CommitRecord commit;
    auto started = std::chrono::steady_clock::now();
    const WriteBatch &batch = pending.batch;
    bool writes = !batch.reports.empty() || !batch.smsMessages.empty();
    BatchResult committed;
    if (writes) {
        if (writable) {
            committed = store_.commit(batch);
            if (committed.error.empty() && !fileInPlace())
                committed = {{}, {}, {}, fileProblem_};
            else if (!committed.error.empty())
                writeLogLine("nie zapisano " + batchContents(batch) +
                             ", odpowiedziano 503: " + committed.error);
        } else {
            committed.error = fileProblem_;
        }
        writable = committed.error.empty();
    } else if (!pending.checks.empty()) {
        writable = writable && store_.probeWrite().empty() && fileInPlace();
        if (!writable)
            committed.error = fileProblem_.empty() ? "próbny zapis się nie udał" : fileProblem_;
    }
    if (!writes && pending.checks.empty())
        return;
    commit.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    commit.reports = batch.reports.size();
    commit.error = committed.error;
    if (writes && writable)
        logStored(batch, committed, commit);
    // Counted before any answer goes out, so that the metrics never show
    // fewer reports than were acknowledged.
    if (metrics_ != nullptr)
        metrics_->recordCommit(commit, currentUnixMicros());
    answer(pending, committed);
    for (HealthCompletion &done : pending.checks)
        done(writable);
}

void ReportWriter::logStored(const WriteBatch &batch, const BatchResult &committed,
                             CommitRecord &commit)
{
    // One write for the batch keeps its lines together.
    std::vector<std::string> lines;
    lines.reserve(batch.reports.size());
    for (std::size_t i = 0; i < batch.reports.size(); ++i) {
        lines.push_back(
            reportLogLine(committed.reportNumbers[i], batch.reports[i], deadlineSeconds_));
        if (deadlineSeconds_ && !isAtOrBefore(batch.reports[i].received, *deadlineSeconds_))
            ++commit.late;
    }
    if (!lines.empty())
        writeLogLines(lines);
}

void ReportWriter::answer(Pending &pending, const BatchResult &committed)
{
    // The answers for one network thread go to it together as this ends.
    HandoffBatch handOff;
    bool stored = committed.error.empty();
    // Each write queued is answered once, with its own outcome: the i-th
    // report's number and receipt go to the i-th report's waiter.
    assert(pending.reportsDone.size() == pending.batch.reports.size());
    assert(pending.smsDone.size() == pending.batch.smsMessages.size());
    assert(!stored || (committed.reportNumbers.size() == pending.reportsDone.size() &&
                       committed.receiptCodes.size() == pending.reportsDone.size() &&
                       committed.sms.added.size() == pending.smsDone.size() &&
                       committed.sms.reportNumbers.size() == pending.smsDone.size()));
    for (std::size_t i = 0; i < pending.reportsDone.size(); ++i)
        pending.reportsDone[i](
            stored ? StoreOutcome{committed.reportNumbers[i], {}, committed.receiptCodes[i]}
                   : StoreOutcome{0, committed.error, {}});
    for (std::size_t i = 0; i < pending.smsDone.size(); ++i)
        pending.smsDone[i](
            stored ? SmsOutcome{committed.sms.added[i], committed.sms.reportNumbers[i], {}}
                   : SmsOutcome{false, 0, committed.error});
}

} // namespace server
