// How many CPUs this process may run on at once: the CPUs its affinity mask
// allows (taskset, a systemd CPUAffinity=), fewer when its cgroup's CPU quota
// (cgroup v2 cpu.max: a container's or a systemd slice's CPUQuota=) gives it
// less time than that. The server starts that many network threads by
// default, so that more threads than it can run never take turns on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server
{

// The whole CPUs that a cpu.max file's text allows ("QUOTA PERIOD" in
// microseconds, a started CPU counted whole: "150000 100000" gives 2; at
// least 1); nothing for "max", which sets no limit, or for text that is not
// of that form.
std::optional<unsigned> cpusOfQuota(std::string_view cpuMax);

// The cgroup v2 path in /proc/self/cgroup's text (the "0::/PATH" line), or
// nothing where the process has none (cgroup v1 alone).
std::optional<std::string> unifiedCgroupPath(std::string_view procSelfCgroup);

// The fewest CPUs that a cpu.max of this process's cgroup or of one above it
// allows; nothing when none sets a limit or none can be read.
std::optional<unsigned> cgroupCpuLimit();

// The CPUs the calling thread may use at once, at least 1: its affinity
// mask's, limited by cgroupCpuLimit.
unsigned usableCpuCount();

} // namespace server
