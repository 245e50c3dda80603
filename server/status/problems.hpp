// What an organizer must be told is wrong, in Polish sentences: the
// database that takes no writes, a nearly full disk, a certificate close to
// its end, a silent phone before the deadline, a witness that does not
// cosign or that saw another history of the log, recent 503s. The page shows
// them at its top; serve's log tells the certificate's expiry in the same
// words at start and at reload.
#pragma once

#include "server/base/clock.hpp"
#include "server/status/view.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace server
{

// A certificate with fewer days left than this is a problem worth a warning.
inline constexpr int certificateWarningDays = 14;

// Silence from the phone this long within phoneWatchBeforeDeadline before
// the deadline is a problem: SMS reports may be waiting in it.
inline constexpr std::int64_t phoneSilenceMicros = 10 * 60'000'000LL;
inline constexpr std::int64_t phoneWatchBeforeDeadlineMicros = 60 * 60'000'000LL;

// The problems an organizer must know of, each a Polish sentence; empty
// when all is well.
std::vector<std::string> statusProblems(const StatusView &view);

// Whole days from `now` until `notAfter` (Unix seconds), rounded down;
// negative once it has passed.
std::int64_t daysLeft(std::int64_t notAfter, UnixMicros now);

// What the log says of the certificate at start and at reload: a line on
// its expiry, and a warning line when fewer than certificateWarningDays are
// left (or it has expired). Without the "zglos-serwer: " prefix.
std::vector<std::string> certificateLogLines(std::int64_t notAfter, UnixMicros now);

} // namespace server
