#include "server/base/cpus.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace server
{
namespace
{

TEST(CpusTest, QuotaGivesWholeCpus)
{
    struct Case {
        const char *cpuMax;
        std::optional<unsigned> expected;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt}, // no limit: the cgroup's default
        {"100000 100000\n", 1},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2}, // a started CPU counts whole
        {"50000 100000\n", 1},  // half a CPU still runs one thread
        {"1000 100000\n", 1},
        {"6400000 100000\n", 64},
        {"6400001 100000\n", 65},
        {"300000 50000", 6}, // another period, no newline
        {"", std::nullopt},
        {"max", std::nullopt},
        {"100000", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"-100000 100000\n", std::nullopt},
        {"10x 100000\n", std::nullopt},
        {"100000 100000 7\n", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cpusOfQuota(c.cpuMax), c.expected) << '"' << c.cpuMax << '"';
}

TEST(CpusTest, UnifiedCgroupPathIsTheLineOfHierarchyZero)
{
    EXPECT_EQ(unifiedCgroupPath("0::/system.slice/zglos-serwer.service\n"),
              "/system.slice/zglos-serwer.service");
    EXPECT_EQ(unifiedCgroupPath("0::/\n"), "/");
    // A hybrid machine lists the v1 hierarchies first.
    EXPECT_EQ(unifiedCgroupPath("2:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n"
                                "0::/user.slice/session-1.scope\n"),
              "/user.slice/session-1.scope");
    EXPECT_EQ(unifiedCgroupPath("4:memory:/docker/abc\n1:cpu:/docker/abc\n"), std::nullopt);
    EXPECT_EQ(unifiedCgroupPath(""), std::nullopt);
}

// The CPUs the calling thread may use now, in order.
std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

// The count seen by a thread whose affinity is the first `count` of
// `allowed`, as under taskset.
unsigned countOnFirst(const std::vector<int> &allowed, std::size_t count)
{
    unsigned seen = 0;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < count; ++i)
            CPU_SET(allowed[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        seen = usableCpuCount();
    }).join();
    return seen;
}

TEST(CpusTest, CountFollowsTheAffinityMask)
{
    std::vector<int> allowed = allowedCpus();
    ASSERT_FALSE(allowed.empty());
    std::optional<unsigned> limit = cgroupCpuLimit();
    for (std::size_t count = 1; count <= std::min<std::size_t>(allowed.size(), 64); ++count) {
        unsigned expected = std::min(unsigned(count), limit.value_or(unsigned(count)));
        EXPECT_EQ(countOnFirst(allowed, count), expected) << count << " CPUs allowed";
    }
}

} // namespace
} // namespace server
