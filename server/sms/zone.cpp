/*
 * Turns local times of a named zone into Unix seconds and back by setting the process's TZ and
 * asking localtime_r. resolveLocalTime and utcOffsetAt first call useZone, then localClockAt,
 * which answers for whatever zone was set last. checkZoneName reads the database's files itself
 * and leaves the current zone alone.
 */
#include "server/sms/zone.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

namespace server
{

namespace
{

std::filesystem::path zoneDatabase()
{
    const char *folder = std::getenv("TZDIR");
    return folder && *folder ? folder : "/usr/share/zoneinfo";
}

// Makes the C library's local time that of zone `name`.
void useZone(const std::string &name)
{
    static std::string current;
    if (current == name)
        return;
    // The colon makes the C library take the name as a database entry, not as a POSIX rule string;
    // machineZoneName strips it again.
    setenv("TZ", (":" + name).c_str(), 1);
    tzset();
    current = name;
}

struct LocalClock {
    CivilSecond shown;
    int utcOffsetSeconds = 0;
};

LocalClock localClockAt(std::int64_t unixSeconds)
{
    std::time_t moment = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    localtime_r(&moment, &parts);
    return {{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
             parts.tm_sec},
            int(parts.tm_gmtoff)};
}

} // namespace

std::string machineZoneName()
{
    if (const char *tz = std::getenv("TZ"); tz && *tz)
        return tz[0] == ':' ? tz + 1 : tz;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", error);
    std::string text = target.string();
    if (std::size_t at = text.find("zoneinfo/"); !error && at != std::string::npos)
        return text.substr(at + 9);
    std::string name;
    if (std::ifstream("/etc/timezone") >> name; !name.empty())
        return name;
    return "UTC";
}

std::string checkZoneName(const std::string &name)
{
    bool plain = !name.empty() && name[0] != '/' && name.find("..") == std::string::npos;
    char magic[4] = {};
    if (plain)
        std::ifstream(zoneDatabase() / name, std::ios::binary).read(magic, 4);
    if (!plain || std::string_view(magic, 4) != "TZif")
        return "nieznana strefa czasu: " + name + " (podaj nazwę z bazy stref, np. Europe/Warsaw)";
    return {};
}

LocalTimeResolution resolveLocalTime(const std::string &name, const CivilSecond &local)
{
    useZone(name);
    // The reading taken as if it were UTC, so it misses the true moment by just the zone's offset.
    std::int64_t asUtc = secondsFromCivil(local);
    // Every offset in force within a day of the moment; a zone changes its
    // offset at most a few times a year, by less than a day.
    std::set<int> offsets;
    for (std::int64_t shift : {-86400, -43200, 0, 43200, 86400})
        offsets.insert(localClockAt(asUtc + shift).utcOffsetSeconds);
    std::set<std::int64_t> moments;
    for (int offset : offsets) {
        std::int64_t candidate = asUtc - offset;
        // Keeps a candidate only if clocks then really showed `local`. Warsaw, 2024-10-27 02:30:
        // offsets 3600 and 7200 give 01:30 and 00:30 UTC, and both show 02:30. On 2024-03-31 the
        // same two candidates show 03:30 and 01:30, so none is left and the time counts as
        // skipped.
        if (localClockAt(candidate).shown == local)
            moments.insert(candidate);
    }
    LocalTimeResolution resolution;
    if (moments.empty())
        return resolution;
    resolution.kind =
        moments.size() == 1 ? LocalTimeResolution::exact : LocalTimeResolution::ambiguous;
    // The set is sorted, so its last element is the later moment.
    resolution.unixSeconds = *moments.rbegin();
    resolution.utcOffsetSeconds = localClockAt(resolution.unixSeconds).utcOffsetSeconds;
    return resolution;
}

int utcOffsetAt(const std::string &name, std::int64_t unixSeconds)
{
    useZone(name);
    return localClockAt(unixSeconds).utcOffsetSeconds;
}

} // namespace server
