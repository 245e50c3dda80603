// Keeps a listener's new connections on as few of its threads as the load
// needs. Each thread accepts on a socket of its own, all of one SO_REUSEPORT
// group; a classic BPF program on the group sends each new connection, at
// random, to one of the group's first `active` sockets. The kernel's own
// spread gives every thread its share however light the load: then each
// thread sleeps between its few connections, and waking it, often on a CPU
// of cold caches, costs more than the connection's work on a thread that is
// running anyway (at a few hundred connections a second over fifteen
// threads, about a quarter of what a report costs). So `active` follows the
// load, looked at ten times a second: as many threads as keep each busy
// about half the time, one fewer a look as the load falls, and twice as
// many at once when a burst comes (a thread's queue holds several more
// turns' connections after a whole turn) or a thread is held up (connections
// waited at two looks while it hardly ran). A connection already in a
// socket's queue stays there, for that socket's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace server
{

// Sends new connections of the SO_REUSEPORT group of `listening` (any of
// its listening sockets) to one of its first `sockets` sockets, in the
// order they began listening, each as likely.
std::error_code steerToFirstSockets(int listening, unsigned sockets);

// How many of `threads` threads new connections go to next, when `active`
// get them now and all of them together were busy `busyThreads` threads'
// worth of the time since the last look.
unsigned threadsForLoad(unsigned active, unsigned threads, double busyThreads);

// How many connections wait in the accept queue of `listening`, set up by
// the kernel and not yet accepted.
std::size_t acceptQueueLength(int listening);

class ConnectionSteering
{
public:
    // For a listener of `threads` threads; until started, all get
    // connections.
    explicit ConnectionSteering(unsigned threads);
    // Stops the watch.
    ~ConnectionSteering();
    ConnectionSteering(const ConnectionSteering &) = delete;
    ConnectionSteering &operator=(const ConnectionSteering &) = delete;

    // Sends new connections to the first of `sockets` (the threads'
    // listening sockets, in the order they began listening) and starts
    // watching the load of `threads`, the one of each socket, by their CPU
    // clocks. Empty, or why not in Polish: then the kernel's even spread
    // stays.
    std::string start(std::vector<int> sockets, std::vector<std::thread> &threads);

    // From the thread of `listening` when it found a burst there: more
    // threads get new connections from now on.
    void widen(int listening);

    // Stops the watch; before the sockets close.
    void stop();

    // The threads new connections go to now.
    unsigned active() const { return active_.load(std::memory_order_relaxed); }

private:
    void watch();
    std::vector<double> busySinceLastLook(); // each thread's share of the time
    bool aThreadIsHeldUp(const std::vector<double> &busy);
    unsigned wider() const;
    void steer(int listening, unsigned threads); // with mutex_ held

    const unsigned threads_;
    std::atomic<unsigned> active_;
    std::mutex mutex_; // over a change of active_ and the program it sets
    std::condition_variable stopped_;
    bool stopping_ = false;
    bool steering_ = false;
    std::vector<int> sockets_;
    std::vector<clockid_t> clocks_;
    std::vector<long long> busyNanos_; // each thread's CPU time at the last look
    std::vector<bool> waiting_;        // each socket had a queue at the last look
    long long lookedAtNanos_ = 0;      // monotonic time of the last look
    std::thread watch_;
};

} // namespace server
