#include "server/base/workpool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace server
{
namespace
{

// Every step runs exactly once, in loops of any size, one loop after
// another with no step of one left running into the next: a helper that
// wakes late must neither miss a loop's steps nor run a finished loop's.
TEST(WorkPool, RunsEveryStepOnceInLoopAfterLoop)
{
    for (unsigned helpers : {0u, 1u, 3u}) {
        WorkPool pool(helpers);
        for (std::size_t count : {0u, 1u, 2u, 7u, 64u}) {
            for (int loop = 0; loop < 200; ++loop) {
                std::vector<std::atomic<int>> runs(count);
                pool.forEach(count, [&](std::size_t i) { ++runs[i]; });
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(runs[i].load(), 1)
                        << helpers << " helpers, step " << i << " of " << count;
            }
        }
    }
}

// The steps are shared: with steps that wait until another thread runs one
// too, a loop ends only because a helper took some.
TEST(WorkPool, SharesTheStepsWithItsHelpers)
{
    WorkPool pool(2);
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> threads;
    pool.forEach(6, [&](std::size_t) {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return threads.size() >= 2; });
    });
    EXPECT_GE(threads.size(), 2u);
}

} // namespace
} // namespace server
