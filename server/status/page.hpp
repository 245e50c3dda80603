// The organizers' status page: one self-contained HTML page in Polish (no
// scripts, fonts or styles from elsewhere) that refreshes itself, made from
// plain figures gathered elsewhere: whether all is well and what is wrong in
// words, the counts, a chart of reports per minute drawn as inline SVG, the
// last reports, errors by status, commit times, disk, certificate and the
// phone that forwards SMS.
#pragma once

#include "server/status/view.hpp"

#include <string>

namespace server
{

// The page refreshes itself this often.
inline constexpr int pageRefreshSeconds = 5;

// The whole page, UTF-8.
std::string renderStatusPage(const StatusView &view);

} // namespace server
