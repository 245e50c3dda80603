// What "zglos-serwer serve" counts while it runs, for the organizers: plain
// calls that the network threads and the writer make as things happen, kept
// in prometheus-cpp's registry and written out in Prometheus' text format;
// and the few recent figures the status page needs that a counter can't
// tell (503s of the last minutes, recent commit durations, how the last
// write went). Nothing survives a restart but what the caller starts the
// stored-report counts with.
#pragma once

#include "server/base/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server
{

// One commit of the writer or its failed try; a write probe has no reports.
struct CommitRecord {
    std::size_t reports = 0;
    std::size_t late = 0; // of `reports`, those after the deadline
    double seconds = 0;   // the commit's whole time, flush included
    std::string error;    // empty when it was stored
};

// A witness serve asks to cosign its checkpoints, as it stands.
struct WitnessFigures {
    std::string name; // its key name
    std::string url;
    std::uint64_t cosignedSize = 0; // 0: nothing cosigned since serve started
    std::int64_t cosignedAt = 0;    // the cosignature's own time, Unix seconds
    std::string error;              // the last failure, empty once it cosigns again
    std::int64_t errorAt = 0;       // when, Unix seconds (ours)
    std::string alarm;              // not empty: it saw another history
};

// Read on the status listener's thread just before a scrape.
struct ScrapeFacts {
    std::size_t connectionsOpen = 0;
    std::size_t connectionsWaiting = 0;         // in the kernel's accept queues, for a free slot
    unsigned networkThreads = 0;                // the report port's (--threads)
    unsigned networkThreadsActive = 0;          // of them, those new connections go to now
    std::optional<std::uint64_t> databaseBytes; // the main file
    std::optional<std::uint64_t> walBytes;      // its write-ahead log
    std::optional<std::uint64_t> filesystemFreeBytes;
    std::optional<std::uint64_t> filesystemSizeBytes;
    std::optional<std::int64_t> smsReports; // SMS reports imported so far
    std::vector<WitnessFigures> witnesses;  // none without --witness
};

// How the last write went, as the writer found it.
struct WriteState {
    bool known = false; // false until the first commit or probe
    bool writable = false;
    UnixMicros at = 0;
    std::string error;
};

struct AnswerCount {
    int status = 0;
    std::int64_t count = 0;
};

// What the status page shows from memory.
struct RecentFigures {
    std::vector<AnswerCount> answers;     // by status, lowest first
    std::int64_t unavailableRecently = 0; // 503s within `recentWindow`
    std::size_t commitsSampled = 0;
    double commitP50Seconds = 0;
    double commitP99Seconds = 0;
    WriteState lastWrite;
    std::int64_t storedOnTime = 0;
    std::int64_t storedLate = 0;
    std::optional<std::int64_t> certificateExpiry; // Unix seconds
};

// What became of one call to the SMS webhook (POST /api/v1/sms).
enum class WebhookOutcome {
    report,       // a new SMS report stored
    notReport,    // a new message stored that is no report (cut short, wrong length, other)
    known,        // a message stored before: the phone's retry
    otherEvent,   // a signed event of another kind, nothing to store
    badRequest,   // 400: signed, but no event the server can read
    unauthorized, // 401: no valid signature or timestamp
    tooLarge,     // 413: a body over the path's limit
    rateLimited,  // 429: over the path's rate for the address
    unavailable,  // 503: the database did not store it
    wrongMethod,  // 405: not POST
};

class Metrics
{
public:
    // 503s within this many minutes make the page say something is wrong.
    static constexpr int recentWindowMinutes = 5;

    Metrics(UnixMicros started, std::optional<std::int64_t> deadlineSeconds,
            std::size_t maxConnections);
    ~Metrics();
    Metrics(const Metrics &) = delete;
    Metrics &operator=(const Metrics &) = delete;

    // From the network threads.
    void countAnswer(int status, double secondsSinceRequest, UnixMicros now);
    void countTlsHandshakeFailure();
    void countRateRefusal();
    void countSlotRefusal();
    void countConnectionLimitReached();
    // A call to the SMS webhook; a call that passed the signature check
    // (anything but unauthorized, tooLarge, rateLimited and wrongMethod)
    // also counts as the phone's last call.
    void countWebhookCall(WebhookOutcome outcome, UnixMicros now);

    // From the writer's thread.
    void recordCommit(const CommitRecord &commit, UnixMicros now);

    // At start, from the database, before any report is stored.
    void startStoredCounts(std::int64_t onTime, std::int64_t late);
    // At start and at every reload of the certificate.
    void setCertificateExpiry(std::int64_t unixSeconds);

    // On the status listener's thread.
    RecentFigures recent(UnixMicros now) const;
    // When the phone last made a signed call to the SMS webhook; nothing
    // before the first since the start.
    std::optional<UnixMicros> lastWebhookCall() const;
    std::string exposition(const ScrapeFacts &facts);

    static std::string version();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace server
