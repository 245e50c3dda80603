// Work handed to other threads in batches. While a HandoffBatch is open on
// a thread, what that thread hands to another (the writer's answers, each
// for a connection of some network thread) is held, and handed over as the
// batch closes: all of one target's work in one go, so that a network
// thread woken for a batch's answers is woken once, not once an answer.
#pragma once

#include <functional>
#include <vector>

namespace server
{

class HandoffBatch
{
public:
    using Task = std::function<void()>;
    // Hands `tasks`, all held for `target`, over to it, to run in order.
    using Deliver = void (*)(void *target, std::vector<Task> tasks);

    // Opens a batch on the calling thread, within any batch open there.
    HandoffBatch();
    // Hands over what was held, each target's tasks at once, in the order
    // the targets were first held for; then the outer batch, if any, is the
    // thread's again.
    ~HandoffBatch();
    HandoffBatch(const HandoffBatch &) = delete;
    HandoffBatch &operator=(const HandoffBatch &) = delete;

    // The batch open on the calling thread; null when none is.
    static HandoffBatch *current();

    // Holds `task` for `target`, to be handed over by `deliver`.
    void hold(void *target, Deliver deliver, Task task);

private:
    struct Held {
        void *target;
        Deliver deliver;
        std::vector<Task> tasks;
    };

    std::vector<Held> held_; // few targets, one a thread: looked through in turn
    HandoffBatch *outer_;
};

} // namespace server
