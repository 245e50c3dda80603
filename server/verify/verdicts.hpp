// Verdicts: for each checksum, its earliest report on each channel, and
// whether the earliest of them came at or before the stage's deadline.
#pragma once

#include "server/storage/storage.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server
{

enum class Verdict { onTime, late, notReported };

// "w terminie", "po terminie" or "brak zgłoszenia", as printed and in CSV.
std::string_view verdictText(Verdict verdict);

struct EarliestReports {
    std::optional<StoredReport> https; // the earliest on each channel
    std::optional<StoredReport> sms;
};

// The earliest report of each channel, by checksum. Ties in time go to the
// lower number.
std::unordered_map<std::string, EarliestReports>
earliestReportsByChecksum(std::span<const StoredReport> reports);

// The earlier of the two reports; nothing when there is none.
std::optional<StoredReport> earliestOf(const EarliestReports &earliest);

// "w terminie" when the earliest report came at or before `deadlineSeconds`
// (whole seconds compared), "po terminie" when all came later, "brak
// zgłoszenia" when there is none.
Verdict decideVerdict(const EarliestReports &earliest, std::int64_t deadlineSeconds);

} // namespace server
