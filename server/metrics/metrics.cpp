/*
 * Keeps a running server's figures in a Prometheus registry and in small windows of recent data,
 * and gives them out in two forms: text for a scrape and a struct of recent figures. Answers,
 * refusals, webhook calls and commits are counted as they happen, while open connections, file
 * sizes and the witnesses' states are handed in with each scrape and written into gauges just
 * before the registry is read. The recent 503s, commit times and last write share one mutex. Some
 * metrics are made only once there is something to show.
 */
#include "server/metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#ifndef ZGLOS_VERSION
#error "ZGLOS_VERSION must name the program's version"
#endif

namespace server
{

namespace
{

namespace prom = prometheus;

// answerCounter clamps a status to these bounds, and answersByStatus is sized by the upper one, so
// that a status can serve as its own index.
constexpr int lowestStatus = 100;
constexpr int highestStatus = 599;
// Enough commits for a steady p99, few enough to sort on every page load.
constexpr std::size_t commitSamples = 1024;

// Whole minutes since 1970, for the 503s of the last minutes.
std::int64_t minuteOf(UnixMicros time)
{
    // There are 60,000,000 microseconds in a minute, and the division rounds down: 119,999,999 is
    // still minute 1.
    return time / 60'000'000;
}

// Picks the nearest sample without interpolating, so the values must come in ascending order. For
// 1024 samples and 0.99, 0.99 * 1023 + 0.5 is 1013.27, which gives index 1013. Without samples the
// result is 0.
double percentile(std::vector<double> sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    std::size_t at =
        static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

// The outcome label of each WebhookOutcome, in its order.
constexpr std::array<const char *, 10> webhookOutcomes = {
    "report",       "not_report", "known",        "other_event", "bad_request",
    "unauthorized", "too_large",  "rate_limited", "unavailable", "wrong_method",
};
// This holds only the number of labels against the last outcome. Their order is not checked, and
// countWebhookCall indexes by the enum's value, so two swapped labels would be counted under each
// other's name.
static_assert(webhookOutcomes.size() == std::size_t(WebhookOutcome::wrongMethod) + 1);

// Whether the call came from the phone: it passed the signature check.
bool isSignedCall(WebhookOutcome outcome)
{
    // An outcome not listed counts as signed, so a new one that can come before the signature
    // check has to be added here.
    switch (outcome) {
    case WebhookOutcome::unauthorized:
    case WebhookOutcome::tooLarge:
    case WebhookOutcome::rateLimited:
    case WebhookOutcome::wrongMethod:
        return false;
    default:
        return true;
    }
}

} // namespace

// Holds the registry and references to the metrics inside it. Members are initialised in the order
// they stand and use the ones above them, so the registry must stay first and a family must stand
// before its counters. The registry owns the metrics, so the references are good for as long as it
// lives.
struct Metrics::Parts {
    std::shared_ptr<prom::Registry> registry = std::make_shared<prom::Registry>();

    prom::Family<prom::Counter> &stored = prom::BuildCounter()
                                              .Name("zglos_reports_stored_total")
                                              .Help("Reports received over HTTPS and stored, "
                                                    "on time or after the deadline")
                                              .Register(*registry);
    // Both label values are added at the start, so that each shows as 0 before its first report.
    prom::Counter &storedOnTime = stored.Add({{"timing", "on_time"}});
    prom::Counter &storedLate = stored.Add({{"timing", "late"}});

    prom::Family<prom::Counter> &answers = prom::BuildCounter()
                                               .Name("zglos_http_requests_total")
                                               .Help("HTTP requests answered, by status code")
                                               .Register(*registry);
    // Indexed by the status itself, so the places below 100 stay unused. Null means that the
    // status has no counter yet; a pointer once set does not change.
    std::array<std::atomic<prom::Counter *>, highestStatus + 1> answersByStatus{};
    std::mutex answersMutex; // adding a status's counter

    prom::Counter &tlsFailures = prom::BuildCounter()
                                     .Name("zglos_tls_handshake_failures_total")
                                     .Help("TLS handshakes that failed or timed out")
                                     .Register(*registry)
                                     .Add({});
    prom::Family<prom::Counter> &refusals =
        prom::BuildCounter()
            .Name("zglos_requests_refused_total")
            .Help("Requests and connections refused by a limit (rate: 429 for the per-address "
                  "rate; connections: closed at once, the address holding all its slots)")
            .Register(*registry);
    // Keeping the reference spares the count methods a lookup by label at each event.
    prom::Counter &rateRefusals = refusals.Add({{"limit", "rate"}});
    prom::Counter &slotRefusals = refusals.Add({{"limit", "connections"}});
    prom::Counter &connectionLimitReached =
        prom::BuildCounter()
            .Name("zglos_connection_limit_reached_total")
            .Help("Times every connection slot (--max-connections) was taken, so that "
                  "new connections waited in the kernel's queue")
            .Register(*registry)
            .Add({});
    prom::Gauge &connectionsOpen = prom::BuildGauge()
                                       .Name("zglos_connections_open")
                                       .Help("Contestants' connections open now")
                                       .Register(*registry)
                                       .Add({});
    prom::Gauge &connectionsWaiting =
        prom::BuildGauge()
            .Name("zglos_connections_waiting")
            .Help("Contestants' connections the kernel has set up that wait to be accepted, "
                  "which happens while every slot (--max-connections) is taken")
            .Register(*registry)
            .Add({});
    prom::Gauge &networkThreads = prom::BuildGauge()
                                      .Name("zglos_network_threads")
                                      .Help("The report port's network threads (--threads)")
                                      .Register(*registry)
                                      .Add({});
    prom::Gauge &networkThreadsActive =
        prom::BuildGauge()
            .Name("zglos_network_threads_active")
            .Help("Network threads that new contestants' connections go to now, as many as "
                  "the load needs; the others finish the connections they have")
            .Register(*registry)
            .Add({});
    prom::Gauge &connectionsMax = prom::BuildGauge()
                                      .Name("zglos_connections_max")
                                      .Help("Connections allowed at once (--max-connections)")
                                      .Register(*registry)
                                      .Add({});

    // A value falls in the first bucket whose bound is not below it: a batch of 20 goes under 20,
    // one of 21 under 50. The bounds must ascend.
    prom::Histogram &batchSize =
        prom::BuildHistogram()
            .Name("zglos_commit_batch_reports")
            .Help("Reports stored together in one group commit")
            .Register(*registry)
            .Add({}, prom::Histogram::BucketBoundaries{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000});
    prom::Histogram &commitDuration =
        prom::BuildHistogram()
            .Name("zglos_commit_duration_seconds")
            .Help("Time of one commit of the reports database, flush to disk included")
            .Register(*registry)
            .Add({}, prom::Histogram::BucketBoundaries{0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                       0.05, 0.1, 0.2, 0.5, 1, 2, 5});
    prom::Counter &commitFailures = prom::BuildCounter()
                                        .Name("zglos_commit_failures_total")
                                        .Help("Commits or write probes of the reports database "
                                              "that failed (their reports got 503)")
                                        .Register(*registry)
                                        .Add({});
    prom::Gauge &databaseWritable = prom::BuildGauge()
                                        .Name("zglos_database_writable")
                                        .Help("1 when the last commit or write probe succeeded, "
                                              "0 when it failed")
                                        .Register(*registry)
                                        .Add({});
    // This time takes in a report's commit, so the buckets are those of commitDuration with one
    // more at 10 seconds.
    prom::Histogram &requestDuration =
        prom::BuildHistogram()
            .Name("zglos_http_request_duration_seconds")
            .Help("Time from a request read whole to its answer written, a report's commit "
                  "included")
            .Register(*registry)
            .Add({}, prom::Histogram::BucketBoundaries{0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                       0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10});

    prom::Family<prom::Gauge> &sizes = prom::BuildGauge()
                                           .Name("zglos_database_size_bytes")
                                           .Help("Size of the reports database's files")
                                           .Register(*registry);
    prom::Gauge &databaseBytes = sizes.Add({{"file", "main"}});
    prom::Gauge &walBytes = sizes.Add({{"file", "wal"}});
    prom::Gauge &filesystemFree = prom::BuildGauge()
                                      .Name("zglos_database_filesystem_free_bytes")
                                      .Help("Free space, for the server's user, on the file "
                                            "system that holds the database")
                                      .Register(*registry)
                                      .Add({});
    prom::Gauge &filesystemSize = prom::BuildGauge()
                                      .Name("zglos_database_filesystem_size_bytes")
                                      .Help("Size of the file system that holds the database")
                                      .Register(*registry)
                                      .Add({});
    // A counter can only rise, yet this one follows a total held in the database, so exposition
    // adds the difference instead of setting it.
    prom::Counter &smsReports = prom::BuildCounter()
                                    .Name("zglos_sms_reports_imported_total")
                                    .Help("Reports taken in from SMS by import-sms, as the "
                                          "database holds them")
                                    .Register(*registry)
                                    .Add({});
    prom::Family<prom::Counter> &webhookCalls =
        prom::BuildCounter()
            .Name("zglos_sms_webhook_calls_total")
            .Help("Calls of the phone's SMS webhook (POST /api/v1/sms), by outcome: report and "
                  "not_report stored a new message, known was a message stored before (a retry), "
                  "other_event had nothing to store; the rest were refused and stored nothing")
            .Register(*registry);
    // Adds a counter for each outcome in the order of webhookOutcomes, so that countWebhookCall
    // can index by the enum's value and a scrape shows all outcomes from 0. webhookCalls must
    // stand above, as the lambda uses it.
    std::array<prom::Counter *, webhookOutcomes.size()> webhookByOutcome = [this] {
        std::array<prom::Counter *, webhookOutcomes.size()> counters{};
        for (std::size_t i = 0; i < webhookOutcomes.size(); ++i)
            counters[i] = &webhookCalls.Add({{"outcome", webhookOutcomes[i]}});
        return counters;
    }();
    prom::Gauge &lastWebhookCall = prom::BuildGauge()
                                       .Name("zglos_sms_webhook_last_call_timestamp_seconds")
                                       .Help("When the phone last made a signed call of the SMS "
                                             "webhook, Unix time; 0 before the first")
                                       .Register(*registry)
                                       .Add({});
    // The integer behind the lastWebhookCall gauge, which countWebhookCall can compare and
    // exchange; the gauge is set from it at each scrape. 0 means that no signed call has come yet.
    std::atomic<UnixMicros> lastWebhookCallMicros{0};
    // Null until setCertificateExpiry is first called, which is how recent knows that there is no
    // expiry time to give.
    std::atomic<prom::Gauge *> certificateExpiry{nullptr};
    std::atomic<std::int64_t> certificateExpirySeconds{0};

    // The witnesses' families, made at the first scrape that has witnesses,
    // so that a server without them shows none.
    std::mutex witnessMutex;
    prom::Family<prom::Gauge> *witnessSize = nullptr;
    prom::Family<prom::Gauge> *witnessTime = nullptr;
    prom::Family<prom::Gauge> *witnessFailing = nullptr;
    prom::Family<prom::Gauge> *witnessAlarm = nullptr;

    // Brings the four gauges up to date for each witness. Add returns the gauge it made before
    // when the labels are already known, so repeated scrapes do not pile up new ones.
    void showWitnesses(const std::vector<WitnessFigures> &witnesses)
    {
        if (witnesses.empty())
            return;
        std::lock_guard lock(witnessMutex);
        // One pointer stands for all four, since they are set together under the lock.
        if (witnessSize == nullptr) {
            witnessSize = &prom::BuildGauge()
                               .Name("zglos_witness_cosigned_size")
                               .Help("Tree size of the last checkpoint the witness cosigned "
                                     "since serve started; 0 before its first")
                               .Register(*registry);
            witnessTime = &prom::BuildGauge()
                               .Name("zglos_witness_cosigned_timestamp_seconds")
                               .Help("The time in the witness's last cosignature, Unix time; "
                                     "0 before its first")
                               .Register(*registry);
            witnessFailing = &prom::BuildGauge()
                                  .Name("zglos_witness_failing")
                                  .Help("1 when the witness's last answer was a failure "
                                        "(retried), 0 when it cosigned")
                                  .Register(*registry);
            witnessAlarm = &prom::BuildGauge()
                                .Name("zglos_witness_alarm")
                                .Help("1 when the witness saw another history of the log (409 "
                                      "that stays, 422): reports are held until a restart")
                                .Register(*registry);
        }
        for (const WitnessFigures &witness : witnesses) {
            // The name is the only label, so names must differ: two witnesses with the same one
            // would share gauges, and the later would overwrite the earlier.
            prom::Labels labels{{"witness", witness.name}};
            witnessSize->Add(labels).Set(static_cast<double>(witness.cosignedSize));
            witnessTime->Add(labels).Set(static_cast<double>(witness.cosignedAt));
            // Only whether there is an error or an alarm is shown, as 0 or 1; its text does not go
            // into the metrics.
            witnessFailing->Add(labels).Set(witness.error.empty() ? 0 : 1);
            witnessAlarm->Add(labels).Set(witness.alarm.empty() ? 0 : 1);
        }
    }

    // Guards the fields from here to lastWrite, which countAnswer and recordCommit change and
    // recent reads.
    std::mutex recentMutex;
    // A ring of minutes with their number of 503s, placed by minute modulo the size. The one slot
    // beyond the window lets a count for the next minute come in without pushing out the oldest
    // minute that recent still adds up.
    std::array<std::pair<std::int64_t, std::int64_t>, recentWindowMinutes + 1> unavailable{};
    std::vector<double> commitTimes; // a ring of the last commitSamples
    // Where the next time goes once commitTimes is full, which is then the place of the oldest
    // one.
    std::size_t nextCommitTime = 0;
    WriteState lastWrite;

    // Finds a status's counter and makes it on first use. Once it exists, finding it takes one
    // atomic load and no lock.
    prom::Counter &answerCounter(int status)
    {
        // Keeps the array index in range: 42 is counted as 100, and 999 as 599.
        status = std::clamp(status, lowestStatus, highestStatus);
        if (prom::Counter *known = answersByStatus[status].load(std::memory_order_acquire))
            return *known;
        std::lock_guard lock(answersMutex);
        // Another thread may have added the counter between the first look and the lock.
        if (prom::Counter *known = answersByStatus[status].load(std::memory_order_acquire))
            return *known;
        prom::Counter &added = answers.Add({{"code", std::to_string(status)}});
        // The release store pairs with the acquire loads above: a thread that sees the pointer
        // also sees the finished counter.
        answersByStatus[status].store(&added, std::memory_order_release);
        return added;
    }
};

// Fills in the figures that are fixed at the start. `started` is in microseconds and is divided by
// 1e6 for Unix seconds, while the deadline comes in seconds already.
Metrics::Metrics(UnixMicros started, std::optional<std::int64_t> deadlineSeconds,
                 std::size_t maxConnections)
    : parts_(std::make_unique<Parts>())
{
    prom::Registry &registry = *parts_->registry;
    prom::BuildGauge()
        .Name("zglos_start_time_seconds")
        .Help("When this zglos-serwer serve started, Unix time")
        .Register(registry)
        .Add({})
        .Set(static_cast<double>(started) / 1e6);
    prom::BuildGauge()
        .Name("zglos_build_info")
        .Help("The program's version, as a label; always 1")
        .Register(registry)
        .Add({{"version", version()}})
        .Set(1);
    // Without a deadline the metric is left out; a 0 would read as a deadline in 1970.
    if (deadlineSeconds)
        prom::BuildGauge()
            .Name("zglos_deadline_timestamp_seconds")
            .Help("The stage's deadline (--deadline), Unix time")
            .Register(registry)
            .Add({})
            .Set(static_cast<double>(*deadlineSeconds));
    parts_->connectionsMax.Set(static_cast<double>(maxConnections));
    // The answers every server gives, so that they show as 0 before the first.
    for (int status : {200, 400, 404, 405, 413, 415, 429, 431, 503})
        parts_->answerCounter(status);
}

// Defined here because unique_ptr can delete Parts only where its full type is known.
Metrics::~Metrics() = default;

std::string Metrics::version()
{
    return ZGLOS_VERSION;
}

// Counts each answer by status and duration, and a 503 also in the ring of recent minutes.
void Metrics::countAnswer(int status, double secondsSinceRequest, UnixMicros now)
{
    parts_->answerCounter(status).Increment();
    parts_->requestDuration.Observe(secondsSinceRequest);
    // Other answers end here and so do not wait for recentMutex.
    if (status != 503)
        return;
    std::lock_guard lock(parts_->recentMutex);
    std::int64_t minute = minuteOf(now);
    auto &slot = parts_->unavailable[static_cast<std::size_t>(minute) % parts_->unavailable.size()];
    // A slot that still holds a minute from an earlier turn of the ring starts again from 0.
    if (slot.first < minute)
        slot = {minute, 0};
    if (slot.first == minute) // an older minute's slot is not taken back
        ++slot.second;
}

void Metrics::countTlsHandshakeFailure()
{
    parts_->tlsFailures.Increment();
}

void Metrics::countRateRefusal()
{
    parts_->rateRefusals.Increment();
}

void Metrics::countSlotRefusal()
{
    parts_->slotRefusals.Increment();
}

void Metrics::countConnectionLimitReached()
{
    parts_->connectionLimitReached.Increment();
}

void Metrics::countWebhookCall(WebhookOutcome outcome, UnixMicros now)
{
    parts_->webhookByOutcome[static_cast<std::size_t>(outcome)]->Increment();
    if (!isSignedCall(outcome))
        return;
    // Calls answered out of order must not move the time back.
    UnixMicros last = parts_->lastWebhookCallMicros.load();
    // When the exchange fails, it loads the stored value into `last` and the test is made again.
    // The loop ends once `now` is stored or a time at least as late is there: with 200 stored, a
    // call at 150 changes nothing.
    while (last < now && !parts_->lastWebhookCallMicros.compare_exchange_weak(last, now)) {
    }
}

std::optional<UnixMicros> Metrics::lastWebhookCall() const
{
    UnixMicros last = parts_->lastWebhookCallMicros.load();
    if (last == 0)
        return std::nullopt;
    return last;
}

// A record without reports still sets the duration, the writable gauge and the last write; only
// one with reports touches the batch size and the stored counts. A failed batch is counted in the
// batch sizes, but not as stored.
void Metrics::recordCommit(const CommitRecord &commit, UnixMicros now)
{
    bool stored = commit.error.empty();
    if (commit.reports > 0) {
        parts_->batchSize.Observe(static_cast<double>(commit.reports));
        if (stored) {
            // `late` is a part of `reports`, not an addition to it: 20 reports with 3 late add 17
            // here and 3 below.
            parts_->storedOnTime.Increment(static_cast<double>(commit.reports - commit.late));
            parts_->storedLate.Increment(static_cast<double>(commit.late));
        }
    }
    parts_->commitDuration.Observe(commit.seconds);
    if (!stored)
        parts_->commitFailures.Increment();
    parts_->databaseWritable.Set(stored ? 1 : 0);

    std::lock_guard lock(parts_->recentMutex);
    if (parts_->commitTimes.size() < commitSamples)
        parts_->commitTimes.push_back(commit.seconds);
    else
        parts_->commitTimes[parts_->nextCommitTime] = commit.seconds;
    // The index moves on while the vector still grows, too. After 1024 times it is back at 0, the
    // oldest one, which the next commit replaces.
    parts_->nextCommitTime = (parts_->nextCommitTime + 1) % commitSamples;
    parts_->lastWrite = {true, stored, now, commit.error};
}

// Adds to the counters and does not set them, so a second call with the same numbers would count
// those reports twice.
void Metrics::startStoredCounts(std::int64_t onTime, std::int64_t late)
{
    parts_->storedOnTime.Increment(static_cast<double>(onTime));
    parts_->storedLate.Increment(static_cast<double>(late));
}

void Metrics::setCertificateExpiry(std::int64_t unixSeconds)
{
    prom::Gauge *gauge = parts_->certificateExpiry.load();
    // The gauge is made at the first call, so a server that never sets an expiry shows no such
    // metric. Later calls only change its value.
    if (gauge == nullptr) {
        gauge = &prom::BuildGauge()
                     .Name("zglos_tls_certificate_expiry_timestamp_seconds")
                     .Help("When the server's certificate stops being valid, Unix time")
                     .Register(*parts_->registry)
                     .Add({});
        parts_->certificateExpiry.store(gauge);
    }
    gauge->Set(static_cast<double>(unixSeconds));
    parts_->certificateExpirySeconds.store(unixSeconds);
}

// Reads the counters that a scrape shows, so the totals include what startStoredCounts added; the
// 503s and commit times come from the windows.
RecentFigures Metrics::recent(UnixMicros now) const
{
    RecentFigures figures;
    // Going up through the statuses gives the answers in ascending order. Those without a counter
    // are left out, while the ones made by the constructor appear even with 0.
    for (int status = lowestStatus; status <= highestStatus; ++status) {
        if (prom::Counter *counter = parts_->answersByStatus[status].load())
            figures.answers.push_back({status, static_cast<std::int64_t>(counter->Value())});
    }
    figures.storedOnTime = static_cast<std::int64_t>(parts_->storedOnTime.Value());
    figures.storedLate = static_cast<std::int64_t>(parts_->storedLate.Value());
    if (parts_->certificateExpiry.load() != nullptr)
        figures.certificateExpiry = parts_->certificateExpirySeconds.load();

    // The times are copied under the lock and sorted after it is released, so that a page load
    // does not hold up recordCommit.
    std::vector<double> commitTimes;
    {
        std::lock_guard lock(parts_->recentMutex);
        std::int64_t minute = minuteOf(now);
        for (const auto &[slotMinute, count] : parts_->unavailable) {
            // Lets through recentWindowMinutes minutes, the current one included. Stale slots are
            // told by the minute stored in them, so nothing has to clear the ring when no 503s
            // come.
            if (slotMinute > minute - recentWindowMinutes && slotMinute <= minute)
                figures.unavailableRecently += count;
        }
        commitTimes = parts_->commitTimes;
        figures.lastWrite = parts_->lastWrite;
    }
    std::sort(commitTimes.begin(), commitTimes.end());
    figures.commitsSampled = commitTimes.size();
    figures.commitP50Seconds = percentile(commitTimes, 0.50);
    figures.commitP99Seconds = percentile(commitTimes, 0.99);
    return figures;
}

// Writes the handed-in facts into the gauges first and collects the registry last, so that the
// text shows the figures of this very scrape.
std::string Metrics::exposition(const ScrapeFacts &facts)
{
    parts_->connectionsOpen.Set(static_cast<double>(facts.connectionsOpen));
    parts_->connectionsWaiting.Set(static_cast<double>(facts.connectionsWaiting));
    parts_->networkThreads.Set(facts.networkThreads);
    parts_->networkThreadsActive.Set(facts.networkThreadsActive);
    // An unknown value leaves the gauge at what an earlier scrape set, or at 0 if none did.
    auto setIfKnown = [](prom::Gauge &gauge, const auto &value) {
        if (value)
            gauge.Set(static_cast<double>(*value));
    };
    setIfKnown(parts_->databaseBytes, facts.databaseBytes);
    setIfKnown(parts_->walBytes, facts.walBytes);
    setIfKnown(parts_->filesystemFree, facts.filesystemFreeBytes);
    setIfKnown(parts_->filesystemSize, facts.filesystemSizeBytes);
    parts_->lastWebhookCall.Set(static_cast<double>(parts_->lastWebhookCallMicros.load()) / 1e6);
    if (facts.smsReports) {
        double known = parts_->smsReports.Value();
        // With 120 counted and 125 in the database this adds 5; with 118 it adds nothing, and the
        // counter stays at 120.
        if (static_cast<double>(*facts.smsReports) > known)
            parts_->smsReports.Increment(static_cast<double>(*facts.smsReports) - known);
    }
    parts_->showWitnesses(facts.witnesses);
    return prom::TextSerializer().Serialize(parts_->registry->Collect());
}

} // namespace server
