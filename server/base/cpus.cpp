/*
 * Takes the lower of two figures the kernel gives, the affinity mask and the cgroup v2 quota.
 * usableCpuCount joins them; cgroupCpuLimit finds the process's group through unifiedCgroupPath
 * and passes each cpu.max it can read on the way up to cpusOfQuota. What can't be read or parsed
 * counts as no limit.
 */
#include "server/base/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace server
{
namespace
{

// Where the cgroup v2 hierarchy is mounted on every systemd machine.
constexpr std::string_view cgroupRoot = "/sys/fs/cgroup";

// The largest CPU set the affinity mask is read with: Linux's own limit on
// CPUs in a machine is 8192.
constexpr int maxCpus = 8192;

// The number must fill the whole text: "100x", an empty text or a value past 64 bits gives
// nothing.
std::optional<std::uint64_t> parseCount(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::string> readFile(const std::filesystem::path &path)
{
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The CPUs in the calling thread's affinity mask; nothing when it can't be
// read.
std::optional<unsigned> affinityCpuCount()
{
    cpu_set_t *set = CPU_ALLOC(maxCpus);
    if (set == nullptr)
        return std::nullopt;
    // The size in bytes of the allocated set; the _S macros and sched_getaffinity must be given
    // this same size.
    std::size_t size = CPU_ALLOC_SIZE(maxCpus);
    CPU_ZERO_S(size, set);
    std::optional<unsigned> count;
    if (sched_getaffinity(0, size, set) == 0)
        count = unsigned(CPU_COUNT_S(size, set));
    CPU_FREE(set);
    return count;
}

} // namespace

std::optional<unsigned> cpusOfQuota(std::string_view cpuMax)
{
    while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' '))
        cpuMax.remove_suffix(1);
    std::size_t space = cpuMax.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    std::string_view quotaText = cpuMax.substr(0, space);
    std::optional<std::uint64_t> period = parseCount(cpuMax.substr(space + 1));
    if (!period || *period == 0)
        return std::nullopt;
    if (quotaText == "max")
        return std::nullopt;
    std::optional<std::uint64_t> quota = parseCount(quotaText);
    if (!quota)
        return std::nullopt;
    // Adding period - 1 rounds the division up: 150000 and 100000 make 249999 / 100000 = 2. A
    // quota of 0 would come to 0, hence the floor of 1.
    std::uint64_t cpus = std::max<std::uint64_t>(1, (*quota + *period - 1) / *period);
    // Capped while still 64 bits wide, so that the cast can't cut the number.
    return unsigned(std::min<std::uint64_t>(cpus, maxCpus));
}

std::optional<std::string> unifiedCgroupPath(std::string_view procSelfCgroup)
{
    std::istringstream lines{std::string(procSelfCgroup)};
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("0::/"))
            return line.substr(3);
    return std::nullopt;
}

std::optional<unsigned> cgroupCpuLimit()
{
    std::optional<std::string> own = readFile("/proc/self/cgroup");
    std::optional<std::string> path = own ? unifiedCgroupPath(*own) : std::nullopt;
    if (!path)
        return std::nullopt;
    // A limit anywhere above the process's own cgroup holds for it too.
    std::optional<unsigned> fewest;
    std::filesystem::path root(cgroupRoot);
    // relative_path drops the leading slash, since joining an absolute path would replace the
    // root. For "/a/b" the loop looks in a/b, then a, then the root itself.
    for (std::filesystem::path group = root / std::filesystem::path(*path).relative_path();;
         group = group.parent_path()) {
        if (std::optional<std::string> cpuMax = readFile(group / "cpu.max"))
            if (std::optional<unsigned> cpus = cpusOfQuota(*cpuMax))
                fewest = std::min(fewest.value_or(*cpus), *cpus);
        if (group == root || !group.has_relative_path())
            break;
    }
    return fewest;
}

unsigned usableCpuCount()
{
    // hardware_concurrency may give 0 when it can't tell; the last line turns that into 1.
    unsigned cpus = affinityCpuCount().value_or(std::thread::hardware_concurrency());
    if (std::optional<unsigned> limit = cgroupCpuLimit())
        cpus = std::min(cpus, *limit);
    return std::max(cpus, 1u);
}

} // namespace server
