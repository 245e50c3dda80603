// Named time zones ("Europe/Warsaw") from the system's time zone database,
// for local times written without an offset, such as the times in the names
// of gammu-smsd's inbox files. The zone is set through the TZ variable of the
// process, so these functions are for one thread at a time.
#pragma once

#include "server/base/clock.hpp"

#include <cstdint>
#include <string>

namespace server
{

// The machine's own zone: TZ when set, else the zone /etc/localtime names,
// else "UTC" (what the C library then uses).
std::string machineZoneName();

// Empty when `name` is a zone of the system's database, else a Polish reason.
std::string checkZoneName(const std::string &name);

// The years a message's time may fall in; a time outside them is a wrong
// clock or a made-up file, refused rather than stored.
inline constexpr int minMessageYear = 2000;
inline constexpr int maxMessageYear = 2099;

struct LocalTimeResolution {
    enum Kind {
        exact,     // the local time happened once
        ambiguous, // it happened twice, as clocks went back: the later is given
        skipped,   // it never happened, as clocks went forward: nothing given
    } kind = skipped;
    std::int64_t unixSeconds = 0;
    int utcOffsetSeconds = 0; // the offset in force at that moment
};

// The moment when clocks in zone `name` (checked before) showed `local`.
// When they showed it twice, the later moment is given: a message received
// then had certainly arrived by it, so no verdict is made earlier than sure.
LocalTimeResolution resolveLocalTime(const std::string &name, const CivilSecond &local);

// The offset from UTC in zone `name` at `unixSeconds`.
int utcOffsetAt(const std::string &name, std::int64_t unixSeconds);

} // namespace server
