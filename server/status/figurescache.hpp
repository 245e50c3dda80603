// The database's figures for the status page and /metrics, kept between
// page loads so that no load reads the whole database: one full read when
// the server starts, then a read of the rows stored since, at most once a
// refresh interval however many pages are loaded at once. Its reads run on
// a connection of their own, on the status listener's thread, never on the
// report path; reports another process stores (import-sms) are counted the
// same way.
#pragma once

#include "server/base/clock.hpp"
#include "server/store/figures.hpp"
#include "server/store/storage.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace server
{

// How stale the page's figures may grow while pages are being loaded.
inline constexpr std::chrono::milliseconds figuresRefreshInterval{1000};

class FiguresCache
{
public:
    // `store` is read-only and used by this cache alone.
    FiguresCache(ReportStore store, std::optional<std::int64_t> deadlineSeconds,
                 std::chrono::steady_clock::duration refreshInterval = figuresRefreshInterval);

    // Reads the rows stored since the last read (the first time: all of
    // them), when the last read is a refresh interval old and no other read
    // is under way; a load meanwhile takes the figures as they are.
    void refresh(UnixMicros now);

    // The figures at `now` as last read (call refresh first). Its `error`
    // tells why the last read failed; the figures are then those of the
    // last one that did not.
    DatabaseFigures figures(UnixMicros now) const;

    // SMS reports imported so far, as last read; nothing while the last
    // read failed.
    std::optional<std::int64_t> smsReports() const;

    // The sizes of the database's files and of their file system.
    DiskFigures diskFigures() const { return store_.diskFigures(); }

private:
    ReportStore store_;
    std::chrono::steady_clock::duration refreshInterval_;
    std::mutex reading_; // held by the one read under way
    mutable std::mutex state_;
    FigureTally tally_;
    std::string error_;
    std::optional<std::chrono::steady_clock::time_point> lastRead_;
};

} // namespace server
