#include "server/base/workpool.hpp"

#include <algorithm>
#include <cassert>

namespace server
{

WorkPool::WorkPool(unsigned helpers)
{
    for (unsigned i = 0; i < helpers; ++i)
        threads_.emplace_back([this] { help(); });
}

WorkPool::~WorkPool()
{
    {
        std::lock_guard lock(mutex_);
        assert(step_ == nullptr);
        stopping_ = true;
    }
    loopStarted_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

void WorkPool::runSteps(const std::function<void(std::size_t)> &step, std::size_t count)
{
    for (std::size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1))
        step(i);
}

void WorkPool::forEach(std::size_t count, const std::function<void(std::size_t)> &step)
{
    // Every thread in the loop, the caller included, gets stepsPerHelper
    // steps or more.
    std::size_t shares = std::max<std::size_t>(count / stepsPerHelper, 1);
    std::size_t wanted = std::min(threads_.size(), shares - 1);
    if (wanted == 0) {
        for (std::size_t i = 0; i < count; ++i)
            step(i);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        assert(step_ == nullptr);
        step_ = &step;
        count_ = count;
        next_ = 0;
        openings_ = wanted;
        ++loop_;
    }
    for (std::size_t i = 0; i < wanted; ++i)
        loopStarted_.notify_one();
    runSteps(step, count);
    // Every step is taken; those a helper took may still run. A helper
    // that wakes after this finds no loop and waits for the next.
    std::unique_lock lock(mutex_);
    step_ = nullptr;
    openings_ = 0;
    helpersLeft_.wait(lock, [this] { return helping_ == 0; });
}

void WorkPool::help()
{
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        loopStarted_.wait(lock, [&] {
            return stopping_ || (step_ != nullptr && loop_ != seen && openings_ > 0);
        });
        if (stopping_)
            return;
        seen = loop_;
        --openings_;
        const std::function<void(std::size_t)> &step = *step_;
        std::size_t count = count_;
        ++helping_;
        lock.unlock();
        runSteps(step, count);
        lock.lock();
        if (--helping_ == 0)
            helpersLeft_.notify_all();
    }
}

} // namespace server
