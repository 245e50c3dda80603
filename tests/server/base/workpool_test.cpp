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

// The steps of a large loop are shared: with steps that wait until every
// thread the loop may take runs one, it ends only because the helpers
// took some, as many as it has shares of stepsPerHelper steps beyond the
// caller's.
TEST(WorkPool, SharesALargeLoopWithAsManyHelpersAsItHasShares)
{
    for (auto [count, threadsExpected] : {std::pair<std::size_t, std::size_t>{8, 2}, {64, 3}}) {
        WorkPool pool(2);
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::thread::id> threads;
        pool.forEach(count, [&](std::size_t) {
            std::unique_lock lock(mutex);
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(20),
                             [&] { return threads.size() >= threadsExpected; });
        });
        EXPECT_EQ(threads.size(), threadsExpected) << count << " steps";
    }
}

// A loop too small to repay a helper's wake-up runs on the caller alone:
// the writer's batch of one or two reports wakes no thread.
TEST(WorkPool, RunsASmallLoopOnTheCallingThread)
{
    WorkPool pool(3);
    for (std::size_t count : {std::size_t{1}, std::size_t{2}, 2 * WorkPool::stepsPerHelper - 1}) {
        std::vector<std::thread::id> ran(count);
        pool.forEach(count, [&](std::size_t i) { ran[i] = std::this_thread::get_id(); });
        for (std::thread::id id : ran)
            EXPECT_EQ(id, std::this_thread::get_id()) << count << " steps";
    }
}

} // namespace
} // namespace server
