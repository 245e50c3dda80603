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
        assert(!started_);
        stopping_ = true;
    }
    loopStarted_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

void WorkPool::runSteps()
{
    // step_ and count_ stay as they are while any thread is in the loop.
    for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1))
        step_(i);
}

void WorkPool::forEach(std::size_t count, std::function<void(std::size_t)> step)
{
    start(count, std::move(step));
    finish();
}

void WorkPool::start(std::size_t count, std::function<void(std::size_t)> step)
{
    assert(!started_);
    // Every thread in the loop, the caller included, gets stepsPerHelper
    // steps or more.
    std::size_t shares = std::max<std::size_t>(count / stepsPerHelper, 1);
    std::size_t wanted = std::min(threads_.size(), shares - 1);
    {
        std::lock_guard lock(mutex_);
        assert(helping_ == 0);
        step_ = std::move(step);
        count_ = count;
        next_ = 0;
        openings_ = wanted;
        ++loop_;
    }
    started_ = true;
    for (std::size_t i = 0; i < wanted; ++i)
        loopStarted_.notify_one();
}

void WorkPool::finish()
{
    if (!started_)
        return;
    started_ = false;
    runSteps();
    // Every step is taken; those a helper took may still run. A helper
    // that wakes after this finds no opening and waits for the next loop.
    std::unique_lock lock(mutex_);
    openings_ = 0;
    helpersLeft_.wait(lock, [this] { return helping_ == 0; });
    step_ = nullptr;
}

void WorkPool::help()
{
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        loopStarted_.wait(lock, [&] { return stopping_ || (loop_ != seen && openings_ > 0); });
        if (stopping_)
            return;
        seen = loop_;
        --openings_;
        ++helping_;
        lock.unlock();
        runSteps();
        lock.lock();
        if (--helping_ == 0)
            helpersLeft_.notify_all();
    }
}

} // namespace server
