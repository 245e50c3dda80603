// What the status page shows, read at one moment from the database, the
// counters, the disk and serve's own settings: plain figures that the
// page's problems and its rendering are both made from.
#pragma once

#include "server/base/clock.hpp"
#include "server/metrics/metrics.hpp"
#include "server/store/figures.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace server
{

// The phone's SMS webhook, as the page shows it.
struct WebhookView {
    UnixMicros watchedSince = 0;        // when serve started taking its calls
    std::optional<UnixMicros> lastCall; // the phone's last signed call, if any since
};

// Everything the page shows, read at one moment.
struct StatusView {
    UnixMicros now = 0;
    std::optional<ZonedTime> deadline; // its offset is the page's time zone
    bool tls = true;
    std::string version;
    std::size_t connectionsOpen = 0;
    std::size_t connectionsWaiting = 0; // for a free slot, in the kernel's queues
    std::size_t maxConnections = 0;
    DatabaseFigures database;
    RecentFigures recent;
    DiskFigures disk;
    std::optional<WebhookView> webhook; // when serve takes the phone's SMS
    // The checkpoint serve signed at the deadline, as published; empty
    // before it (or without a receipt key).
    std::string checkpoint;
    std::string checkpointPath;            // the file beside the database that holds it
    std::vector<WitnessFigures> witnesses; // serve's --witness, in its order
};

// The page's time zone: the deadline's offset, UTC without a deadline.
inline int pageOffset(const StatusView &view)
{
    return view.deadline ? view.deadline->utcOffsetSeconds : 0;
}

} // namespace server
