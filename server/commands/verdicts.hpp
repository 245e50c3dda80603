// Verdicts: for each checksum, its earliest report on each channel, and
// whether the earliest of them came at or before the stage's deadline.
#pragma once

#include "server/store/storage.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server
{

enum class Verdict { onTime, late, notReported };

// "w terminie", "po terminie" or "brak zgłoszenia", as printed and in CSV.
std::string_view verdictText(Verdict verdict);

// The earliest report on each channel; null when there is none. The
// pointers are into the reports they were picked from.
struct EarliestReports {
    const StoredReport *https = nullptr;
    const StoredReport *sms = nullptr;
};

// The earliest report of each channel, by checksum; keys and pointers refer
// to `reports`, which must outlive the map. Ties in time go to the lower
// number.
std::unordered_map<std::string_view, EarliestReports>
earliestReportsByChecksum(std::span<const StoredReport> reports);

// The earlier of the two reports; null when there is none.
const StoredReport *earliestOf(const EarliestReports &earliest);

// "w terminie" when the earliest report came at or before `deadlineSeconds`
// (whole seconds compared), "po terminie" when all came later, "brak
// zgłoszenia" when there is none.
Verdict decideVerdict(const EarliestReports &earliest, std::int64_t deadlineSeconds);

} // namespace server
