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

// A loop started ahead runs on the helpers while the caller goes on: a
// helper takes a step before the caller calls finish, the caller's thread
// runs none before it goes on, and finish returns once all have run. A
// loop too small for a helper runs whole within finish, on the caller.
TEST(WorkPool, RunsALoopStartedAheadWhileTheCallerGoesOn)
{
    WorkPool pool(2);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::mutex mutex;
    std::condition_variable changed;
    bool callerWentOn = false;
    std::size_t begun = 0;
    std::size_t onCallerBeforeItWentOn = 0;
    const std::thread::id caller = std::this_thread::get_id();
    const std::size_t count = 64;
    pool.start(count, [&](std::size_t) {
        std::unique_lock lock(mutex);
        ++begun;
        if (std::this_thread::get_id() == caller && !callerWentOn)
            ++onCallerBeforeItWentOn;
        changed.notify_all();
        changed.wait_until(lock, deadline, [&] { return callerWentOn; });
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_until(lock, deadline, [&] { return begun > 0; }));
        callerWentOn = true;
    }
    changed.notify_all();
    pool.finish();
    EXPECT_EQ(begun, count);
    EXPECT_EQ(onCallerBeforeItWentOn, 0u);

    bool finishing = false;
    std::vector<bool> ranWithin(WorkPool::stepsPerHelper, false);
    pool.start(ranWithin.size(), [&](std::size_t i) {
        ranWithin[i] = finishing && std::this_thread::get_id() == caller;
    });
    finishing = true;
    pool.finish();
    EXPECT_EQ(ranWithin, std::vector<bool>(ranWithin.size(), true));
    pool.finish(); // no loop under way: nothing to do
}

} // namespace
} // namespace server
