/*
 * Turns a snapshot of figures into Polish sentences for organizers and certificate lines for the
 * log. statusProblems checks each source in a fixed order and appends a sentence per problem
 * found, so an empty result means no check fired. Nothing is read or stored here: the current time
 * comes in as an argument, and a missing figure skips its check instead of raising a problem. Both
 * outputs count days through daysLeft and share the same warning threshold.
 */
#include "server/status/problems.hpp"

#include "server/base/plural.hpp"
#include "server/status/format.hpp"

#include <string>

namespace server
{

namespace
{

constexpr std::int64_t secondsPerDay = 86'400;
// Less free space than either of these is "nearly full": a burst writes
// about 200 bytes a report, so either still leaves hours, not days.
constexpr std::uint64_t nearlyFullBytes = 512ull << 20;
constexpr double nearlyFullFraction = 0.05;

bool nearlyFull(const DiskFigures &disk)
{
    // Unknown figures are not a problem, and a reported size of zero would otherwise always pass
    // the byte test below.
    if (!disk.freeBytes || !disk.sizeBytes || *disk.sizeBytes == 0)
        return false;
    // The two limits meet at a 10 GiB disk: below that 512 MiB decides, above it the 5%, so 4 GiB
    // free of 100 GiB counts as nearly full.
    return *disk.freeBytes < nearlyFullBytes ||
           static_cast<double>(*disk.freeBytes) <
               nearlyFullFraction * static_cast<double>(*disk.sizeBytes);
}

// How long the phone has been silent, when that is a problem: within the
// last hour before the deadline, for phoneSilenceMicros or more.
std::optional<std::int64_t> phoneSilence(const StatusView &view)
{
    if (!view.webhook || !view.deadline)
        return std::nullopt;
    UnixMicros deadline = view.deadline->unixSeconds * 1'000'000;
    // Both ends of the window count; once the deadline has passed, silence is no longer reported.
    if (view.now > deadline || view.now < deadline - phoneWatchBeforeDeadlineMicros)
        return std::nullopt;
    // A phone that has never called is measured from when watching began, so a fresh start gets
    // its full ten minutes before a warning.
    std::int64_t silence = view.now - view.webhook->lastCall.value_or(view.webhook->watchedSince);
    if (silence < phoneSilenceMicros)
        return std::nullopt;
    return silence;
}

} // namespace

std::int64_t daysLeft(std::int64_t notAfter, UnixMicros now)
{
    std::int64_t seconds = notAfter - now / 1'000'000;
    std::int64_t whole = seconds / secondsPerDay;
    // Division truncates toward zero, so a negative part of a day needs one less: -1 second gives
    // -1, not 0, while exactly -86400 stays -1.
    return seconds < 0 && seconds % secondsPerDay != 0 ? whole - 1 : whole;
}

std::vector<std::string> certificateLogLines(std::int64_t notAfter, UnixMicros now)
{
    std::string until = formatUtcSecond(notAfter * 1'000'000) + " UTC";
    std::int64_t left = daysLeft(notAfter, now);
    // Compared in microseconds, not by days left: half a second after expiry daysLeft still gives
    // 0.
    if (notAfter * 1'000'000 <= now)
        return {"certyfikat wygasł " + until,
                "uwaga: certyfikat wygasł: klienci odrzucą połączenie; odnów go"};
    std::vector<std::string> lines{"certyfikat ważny do " + until + ", jeszcze " + daysText(left)};
    // Days are rounded down, so 13 days 23 hours warns and exactly 14 days does not.
    if (left < certificateWarningDays)
        lines.push_back("uwaga: certyfikat wygasa za " + daysText(left) + " (" + until +
                        "); odnów go");
    return lines;
}

std::vector<std::string> statusProblems(const StatusView &view)
{
    std::vector<std::string> problems;
    const RecentFigures &recent = view.recent;
    // Until a write's outcome is known, nothing is claimed about the database.
    if (recent.lastWrite.known && !recent.lastWrite.writable)
        problems.push_back("Baza nie przyjmuje zgłoszeń: " +
                           (recent.lastWrite.error.empty() ? std::string("zapis się nie udał")
                                                           : recent.lastWrite.error) +
                           ".");
    if (!view.database.error.empty())
        problems.push_back("Nie udało się odczytać bazy: " + view.database.error + ".");
    if (nearlyFull(view.disk))
        problems.push_back("Dysk z bazą jest prawie pełny: wolne " + freeShareText(view.disk) +
                           ".");
    if (view.tls && recent.certificateExpiry) {
        std::int64_t left = daysLeft(*recent.certificateExpiry, view.now);
        std::string until =
            formatLocalSecond(*recent.certificateExpiry * 1'000'000, pageOffset(view)) + " " +
            zoneLabel(pageOffset(view));
        if (*recent.certificateExpiry * 1'000'000 <= view.now)
            problems.push_back("Certyfikat wygasł " + until + ": odnów go.");
        else if (left < certificateWarningDays)
            problems.push_back("Certyfikat wygasa za " + daysText(left) + " (" + until +
                               "): odnów go.");
    }
    if (std::optional<std::int64_t> silence = phoneSilence(view))
        problems.push_back("Telefon przekazujący SMS milczy od " + sinceText(*silence) +
                           " przed terminem: sprawdź, czy jest włączony, naładowany i ma sieć; "
                           "SMS-y mogą w nim czekać.");
    for (const WitnessFigures &witness : view.witnesses) {
        // An alarm hides the same witness's error, since the error's text says reports are still
        // accepted.
        if (!witness.alarm.empty())
            problems.push_back("Alarm: " + witness.alarm +
                               ". Zgłoszenia nie są przyjmowane (503). Sprawdź, czy działa tylko "
                               "jeden serwer z tym kluczem i czy baza nie jest starszą kopią; "
                               "potem uruchom serve ponownie.");
        else if (!witness.error.empty())
            problems.push_back("Świadek " + witness.name + " nie kontrasygnuje: " + witness.error +
                               ". Zgłoszenia są przyjmowane, serwer ponawia próby; sprawdź "
                               "z jego operatorem, czy działa.");
    }
    if (recent.unavailableRecently > 0)
        problems.push_back("W ostatnich " + std::to_string(Metrics::recentWindowMinutes) +
                           " minutach serwer " +
                           counted(recent.unavailableRecently, CountForms{"raz", "razy", "razy"}) +
                           " odpowiedział 503: zgłoszenia nie zostały zapisane.");
    return problems;
}

} // namespace server
