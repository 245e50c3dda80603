/*
 * Keeps the open batches of each thread as a stack linked through outer_, with openBatch as its
 * top, so batches must close in reverse order on their own thread.
 */
#include "server/base/handoff.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace server
{

namespace
{

thread_local HandoffBatch *openBatch = nullptr;

} // namespace

HandoffBatch::HandoffBatch() : outer_(openBatch)
{
    openBatch = this;
}

HandoffBatch::~HandoffBatch()
{
    assert(openBatch == this);
    // Restored before delivering, so that work held during a delivery goes to the outer batch.
    openBatch = outer_;
    for (Held &held : held_)
        held.deliver(held.target, std::move(held.tasks));
}

HandoffBatch *HandoffBatch::current()
{
    return openBatch;
}

void HandoffBatch::hold(void *target, Deliver deliver, Task task)
{
    auto found = std::find_if(held_.begin(), held_.end(),
                              [&](const Held &held) { return held.target == target; });
    if (found == held_.end())
        found = held_.insert(held_.end(), Held{target, deliver, {}});
    assert(found->deliver == deliver);
    found->tasks.push_back(std::move(task));
}

} // namespace server
