// The organizers' status page: one self-contained HTML page in Polish (no
// scripts, fonts or styles from elsewhere) that refreshes itself, made from
// plain figures gathered elsewhere: whether all is well and what is wrong in
// words, the counts, a chart of reports per minute drawn as inline SVG, the
// last reports, errors by status, commit times, disk, certificate and the
// phone that forwards SMS. Also
// the certificate's expiry in words for the log.
#pragma once

#include "server/base/clock.hpp"
#include "server/metrics/metrics.hpp"
#include "server/store/figures.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

// A certificate with fewer days left than this is a problem worth a warning.
inline constexpr int certificateWarningDays = 14;
// The page refreshes itself this often.
inline constexpr int pageRefreshSeconds = 5;

// The phone's SMS webhook, as the page shows it.
struct WebhookView {
    UnixMicros watchedSince = 0;        // when serve started taking its calls
    std::optional<UnixMicros> lastCall; // the phone's last signed call, if any since
};

// Silence from the phone this long within phoneWatchBeforeDeadline before
// the deadline is a problem: SMS reports may be waiting in it.
inline constexpr std::int64_t phoneSilenceMicros = 10 * 60'000'000LL;
inline constexpr std::int64_t phoneWatchBeforeDeadlineMicros = 60 * 60'000'000LL;

// Everything the page shows, read at one moment.
struct StatusView {
    UnixMicros now = 0;
    std::optional<ZonedTime> deadline; // its offset is the page's time zone
    bool tls = true;
    std::string version;
    std::size_t connectionsOpen = 0;
    std::size_t maxConnections = 0;
    DatabaseFigures database;
    RecentFigures recent;
    DiskFigures disk;
    std::optional<WebhookView> webhook; // when serve takes the phone's SMS
    // The checkpoint serve signed at the deadline, as published; empty
    // before it (or without a receipt key).
    std::string checkpoint;
    std::string checkpointPath; // the file beside the database that holds it
};

// The problems an organizer must know of, each a Polish sentence; empty
// when all is well.
std::vector<std::string> statusProblems(const StatusView &view);

// The whole page, UTF-8.
std::string renderStatusPage(const StatusView &view);

// An SMS sender as the page shows it: its last 3 characters after "…", so
// that a page on a shared screen does not give away contestants' numbers;
// "…200" for "+48600100200". Not yet escaped for HTML.
std::string maskedSender(std::string_view sender);

// `text` safe inside HTML text and quoted attributes, and shown as it reads:
// controls, bidirectional marks and broken UTF-8 as U+FFFD (see terminalSafe).
std::string htmlEscaped(std::string_view text);

// Whole days from `now` until `notAfter` (Unix seconds), rounded down;
// negative once it has passed.
std::int64_t daysLeft(std::int64_t notAfter, UnixMicros now);

// What the log says of the certificate at start and at reload: a line on
// its expiry, and a warning line when fewer than certificateWarningDays are
// left (or it has expired). Without the "zglos-serwer: " prefix.
std::vector<std::string> certificateLogLines(std::int64_t notAfter, UnixMicros now);

} // namespace server
