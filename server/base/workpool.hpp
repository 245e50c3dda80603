// A few helper threads that share the steps of one loop with the thread
// that runs it, for work made of independent steps that must all be done
// before that thread goes on: the writer's signing of a batch's receipts,
// which it cannot commit before they are made. The loop may be started
// ahead, so that the helpers take its steps while the caller does other
// work, and finished when the caller needs them done. Waking a helper costs
// about as much CPU as a step the size of a signature, so a loop takes a
// helper only for every stepsPerHelper steps beyond the caller's own share:
// the writer's usual batch of a report or two runs on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace server
{

class WorkPool
{
public:
    // Starts `helpers` threads, which wait for loops to share.
    explicit WorkPool(unsigned helpers);
    // Stops the helpers; call with no loop running.
    ~WorkPool();
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    static constexpr std::size_t stepsPerHelper = 4;

    // Runs step(0) to step(count - 1), each once, on this thread and up to
    // count / stepsPerHelper - 1 of the helpers, and returns once every one has
    // run. `step` must not throw. One loop at a time.
    void forEach(std::size_t count, std::function<void(std::size_t)> step);

    // The same loop in two halves: start hands the steps to the helpers it
    // takes and returns at once; finish runs on this thread the steps no
    // helper has taken and returns once every one has run. What `step`
    // uses must last until finish returns. One loop at a time, started and
    // finished by the same thread; finish with no loop started does nothing.
    void start(std::size_t count, std::function<void(std::size_t)> step);
    void finish();

    unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

private:
    void help();
    void runSteps();

    std::mutex mutex_;
    std::condition_variable loopStarted_;
    std::condition_variable helpersLeft_;
    std::function<void(std::size_t)> step_; // the loop under way, if any
    bool started_ = false;                  // a loop is under way, on the caller's side
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0}; // the loop's next step to take
    std::size_t helping_ = 0;          // helpers within the loop under way
    std::size_t openings_ = 0;         // helpers the loop under way may still take
    std::size_t loop_ = 0;             // counts the loops started
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace server
