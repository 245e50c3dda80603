/*
 * Keeps a running tally of the database's rows and answers from it under a lock. refresh adds the
 * rows stored since the last read, while figures and smsReports work from memory without touching
 * the database.
 */
#include "server/status/figurescache.hpp"

#include <utility>

namespace server
{

FiguresCache::FiguresCache(ReportStore store, std::optional<std::int64_t> deadlineSeconds,
                           std::chrono::steady_clock::duration refreshInterval)
    : store_(std::move(store)), refreshInterval_(refreshInterval),
      tally_(emptyTally(deadlineSeconds))
{
}

void FiguresCache::refresh(UnixMicros now)
{
    auto started = std::chrono::steady_clock::now();
    // When another read is under way this returns at once instead of waiting for the database.
    std::unique_lock reading(reading_, std::try_to_lock);
    if (!reading.owns_lock())
        return;
    FigureTally tally;
    {
        std::lock_guard lock(state_);
        if (lastRead_ && started - *lastRead_ < refreshInterval_)
            return;
        tally = tally_;
    }
    // The read works on a copy without holding state_, so figures can be served meanwhile, and a
    // failed read leaves tally_ as it was.
    std::string error = store_.tallyNewRows(tally, now);
    std::lock_guard lock(state_);
    lastRead_ = started;
    error_ = std::move(error);
    if (error_.empty())
        tally_ = std::move(tally);
}

DatabaseFigures FiguresCache::figures(UnixMicros now) const
{
    std::lock_guard lock(state_);
    DatabaseFigures figures = figuresAt(tally_, now);
    figures.error = error_;
    return figures;
}

std::optional<std::int64_t> FiguresCache::smsReports() const
{
    std::lock_guard lock(state_);
    if (!error_.empty())
        return std::nullopt;
    return tally_.sms;
}

} // namespace server
