#include "server/net/refusaljournal.hpp"

#include "server/base/plural.hpp"
#include "server/base/text.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace server
{

namespace
{

constexpr CountForms callForms{"wywołanie", "wywołania", "wywołań"};

} // namespace

RefusalJournal::RefusalJournal(std::string prefix) : prefix_(std::move(prefix)) {}

bool RefusalJournal::note(std::string_view reason, std::string_view address, UnixMicros now)
{
    std::lock_guard lock(mutex_);
    auto found = minutes_.find(reason);
    if (found == minutes_.end()) {
        minutes_.emplace(std::string(reason), Minute{now, 0, {}, 0});
        return true;
    }
    Minute &minute = found->second;
    ++minute.calls;
    auto known = minute.byAddress.find(address);
    if (known != minute.byAddress.end())
        ++known->second;
    else if (minute.byAddress.size() < maxTrackedAddresses)
        minute.byAddress.emplace(std::string(address), 1);
    else
        ++minute.untrackedCalls;
    return false;
}

std::vector<std::string> RefusalJournal::due(UnixMicros now)
{
    std::vector<std::string> lines;
    std::lock_guard lock(mutex_);
    for (auto at = minutes_.begin(); at != minutes_.end();) {
        Minute &minute = at->second;
        if (now - minute.start < summaryPeriod) {
            ++at;
            continue;
        }
        if (minute.calls == 0) {
            // A quiet minute: the next refusal is written at once again.
            at = minutes_.erase(at);
            continue;
        }
        lines.push_back(summarize(at->first, minute));
        // Still refusing: the next minute is summed up too.
        minute = Minute{now, 0, {}, 0};
        ++at;
    }
    return lines;
}

std::vector<std::string> RefusalJournal::drain()
{
    std::vector<std::string> lines;
    std::lock_guard lock(mutex_);
    for (const auto &[reason, minute] : minutes_) {
        if (minute.calls > 0)
            lines.push_back(summarize(reason, minute));
    }
    minutes_.clear();
    return lines;
}

std::string RefusalJournal::summarize(const std::string &reason, const Minute &minute) const
{
    assert(minute.calls > 0);
    std::vector<std::pair<std::string, std::int64_t>> addresses(minute.byAddress.begin(),
                                                                minute.byAddress.end());
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    std::string named;
    std::size_t shown = std::min(addresses.size(), maxNamedAddresses);
    for (std::size_t i = 0; i < shown; ++i)
        named += (i ? ", " : "") + terminalSafe(addresses[i].first) + " (" +
                 std::to_string(addresses[i].second) + ")";
    std::int64_t otherCalls = minute.untrackedCalls;
    for (std::size_t i = shown; i < addresses.size(); ++i)
        otherCalls += addresses[i].second;
    if (otherCalls > 0)
        named += ", inne: " + std::to_string(otherCalls);
    return prefix_ + "od " + formatUtcSecond(minute.start) + " UTC odrzucono jeszcze " +
           counted(minute.calls, callForms) + " (" + reason + "), z adresów: " + named;
}

} // namespace server
