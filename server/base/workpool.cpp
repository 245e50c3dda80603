#include "server/base/workpool.hpp"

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
    if (count <= 1 || threads_.empty()) {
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
        ++loop_;
    }
    loopStarted_.notify_all();
    runSteps(step, count);
    // Every step is taken; those a helper took may still run. A helper
    // that wakes after this finds no loop and waits for the next.
    std::unique_lock lock(mutex_);
    step_ = nullptr;
    helpersLeft_.wait(lock, [this] { return helping_ == 0; });
}

void WorkPool::help()
{
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        loopStarted_.wait(lock, [&] { return stopping_ || (step_ != nullptr && loop_ != seen); });
        if (stopping_)
            return;
        seen = loop_;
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
