// How the status page writes what it shows: outside text made safe for
// HTML, SMS senders masked, and figures in Polish (a decimal comma, sizes in
// binary units, durations, days and commits with the noun's right form),
// times in the page's zone.
#pragma once

#include "server/base/clock.hpp"
#include "server/base/plural.hpp"
#include "server/store/figures.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace server
{

// `text` safe inside HTML text and quoted attributes, and shown as it reads:
// controls, bidirectional marks and broken UTF-8 as U+FFFD (see terminalSafe).
std::string htmlEscaped(std::string_view text);

// `text`'s lines each escaped, the line feeds kept (htmlEscaped shows them
// as U+FFFD, as every control).
std::string linesEscaped(std::string_view text);

// An SMS sender as the page shows it: its last 3 characters after "…", so
// that a page on a shared screen does not give away contestants' numbers;
// "…200" for "+48600100200". Not yet escaped for HTML.
std::string maskedSender(std::string_view sender);

// "3,2" with a decimal comma, one digit after it.
std::string decimalText(double value);

// "512 B", "1,5 KiB", "40,0 GiB".
std::string bytesText(std::uint64_t value);

// "1,2 ms" for 0.0012 s.
std::string millisecondsText(double seconds);

// "40,0 GiB z 100,0 GiB (40,0 %)": the disk's free space, both of its
// figures known.
std::string freeShareText(const DiskFigures &disk);

// "45 s", "12 min", "3 h 05 min": how long ago, for the phone's last call.
std::string sinceText(std::int64_t micros);

inline constexpr CountForms dayForms{"dzień", "dni", "dni"};

// "1 dzień", "5 dni".
std::string daysText(std::int64_t count);

// "ostatnie 3 zapisy": the commits that the times are taken over.
std::string lastCommitsText(std::int64_t count);

// "23:59:58", or with the date when it is not the day of `now`, in the
// zone `offset`.
std::string shortTime(UnixMicros time, UnixMicros now, int offset);

// "23:59" in the zone `offset`.
std::string clockTime(UnixMicros time, int offset);

} // namespace server
