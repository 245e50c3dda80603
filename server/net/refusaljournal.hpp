// The journal's account of refused calls that anyone on the network can
// make: the first refusal for a reason is written as it happens, and those
// that follow within a minute are summed up in one line once the minute is
// over (how many, and from which addresses), so that a flood of junk calls
// writes a line a minute for each reason instead of a line a call, and the
// journal keeps the lines that matter. Safe to use from many threads.
#pragma once

#include "server/base/clock.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

class RefusalJournal
{
public:
    static constexpr UnixMicros summaryPeriod = 60'000'000;
    // Addresses remembered for one reason's minute; calls from more are
    // counted together, so that a flood from many addresses takes no more.
    static constexpr std::size_t maxTrackedAddresses = 64;
    // Addresses named in a summary, those with the most calls first.
    static constexpr std::size_t maxNamedAddresses = 10;

    // Every line starts with `prefix`.
    explicit RefusalJournal(std::string prefix);

    // Takes one refusal for `reason` (a short Polish phrase that stays the
    // same from call to call, such as "401: zły podpis X-Signature") from
    // `address` at `now`: true when it is the first in its minute and is to
    // be written in full now, false when a summary will count it.
    bool note(std::string_view reason, std::string_view address, UnixMicros now);

    // The summaries of the minutes that are over at `now`, one line for each
    // reason that had refusals after its first.
    std::vector<std::string> due(UnixMicros now);

    // Every summary still to be written, whatever the time: at the stop.
    std::vector<std::string> drain();

private:
    struct Minute {
        UnixMicros start = 0;
        std::int64_t calls = 0; // after the one written at once
        std::map<std::string, std::int64_t, std::less<>> byAddress;
        std::int64_t untrackedCalls = 0; // from addresses past maxTrackedAddresses
    };

    std::string summarize(const std::string &reason, const Minute &minute) const;

    std::string prefix_;
    std::mutex mutex_;
    std::map<std::string, Minute, std::less<>> minutes_;
};

} // namespace server
