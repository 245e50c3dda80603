/*
 * Reduces the stored reports to the earliest per checksum and channel, then judges the earlier of
 * those two against the deadline; verify passes each file's entry, or an empty one, through the
 * same path.
 */
#include "server/commands/verdicts.hpp"

namespace server
{

std::string_view verdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::onTime:
        return "w terminie";
    case Verdict::late:
        return "po terminie";
    case Verdict::notReported:
        break;
    }
    return "brak zgłoszenia";
}

std::unordered_map<std::string_view, EarliestReports>
earliestReportsByChecksum(std::span<const StoredReport> reports)
{
    std::unordered_map<std::string_view, EarliestReports> earliest;
    earliest.reserve(reports.size());
    for (const StoredReport &stored : reports) {
        EarliestReports &entry = earliest[stored.report.sha256];
        // A reference to the map's own pointer, so the assignment below updates the entry.
        // Whatever is not SMS counts as HTTPS.
        const StoredReport *&slot = stored.report.channel == Channel::sms ? entry.sms : entry.https;
        if (!slot || isReportedEarlier(stored, *slot))
            slot = &stored;
    }
    return earliest;
}

const StoredReport *earliestOf(const EarliestReports &earliest)
{
    // With both null this gives sms, which is null too.
    if (!earliest.https || !earliest.sms)
        return earliest.https ? earliest.https : earliest.sms;
    return isReportedEarlier(*earliest.sms, *earliest.https) ? earliest.sms : earliest.https;
}

Verdict decideVerdict(const EarliestReports &earliest, std::int64_t deadlineSeconds)
{
    const StoredReport *first = earliestOf(earliest);
    if (!first)
        return Verdict::notReported;
    return isAtOrBefore(first->report.received, deadlineSeconds) ? Verdict::onTime : Verdict::late;
}

} // namespace server
