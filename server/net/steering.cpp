#include "server/net/steering.hpp"

#include "server/base/oserror.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>

namespace server
{

namespace
{

// How often the load is looked at: often enough to follow a stage's rise
// within a second, rarely enough to cost nothing.
constexpr std::chrono::milliseconds lookInterval{100};

// Each thread that gets connections is kept busy about this share of the
// time, so that a rise is taken in before the next look.
constexpr double targetBusy = 0.5;

// A thread busy less than this share of the time between two looks while
// connections wait for it is held up.
constexpr double heldUpBusy = 0.05;

long long nanosOf(clockid_t clock)
{
    timespec now{};
    if (clock_gettime(clock, &now) != 0)
        return 0; // a thread gone at the stop
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

std::error_code steerToFirstSockets(int listening, unsigned sockets)
{
    assert(sockets > 0);
    // A = a random number; A = A % sockets; the socket of index A.
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
        {BPF_ALU | BPF_MOD | BPF_K, 0, 0, sockets},
        {BPF_RET | BPF_A, 0, 0, 0},
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (setsockopt(listening, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0)
        return {errno, std::system_category()};
    return {};
}

unsigned threadsForLoad(unsigned active, unsigned threads, double busyThreads)
{
    assert(active >= 1 && active <= threads);
    auto needed = static_cast<unsigned>(
        std::clamp(std::ceil(busyThreads / targetBusy), 1.0, static_cast<double>(threads)));
    if (needed > active)
        return needed;
    // Down a step a look: a lull between two waves of reports is not the
    // end of the stage.
    if (needed < active)
        return active - 1;
    return active;
}

std::size_t acceptQueueLength(int listening)
{
    // For a listening socket, Linux reports its accept queue's length as
    // tcpi_unacked.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return 0;
    return info.tcpi_unacked;
}

ConnectionSteering::ConnectionSteering(unsigned threads) : threads_(threads), active_(threads) {}

ConnectionSteering::~ConnectionSteering()
{
    stop();
}

std::string ConnectionSteering::start(std::vector<int> sockets, std::vector<std::thread> &threads)
{
    assert(sockets.size() == threads_ && threads.size() == threads_);
    if (threads_ < 2)
        return {};
    const std::string evenSpread = "; jądro rozdziela nowe połączenia po równo";
    std::vector<clockid_t> clocks;
    for (std::thread &thread : threads) {
        clockid_t clock{};
        if (int error = pthread_getcpuclockid(thread.native_handle(), &clock); error != 0)
            return "nie można odczytać czasu procesora wątków sieciowych (" +
                   describeSystemError(error) + ")" + evenSpread;
        clocks.push_back(clock);
    }
    std::lock_guard lock(mutex_);
    if (std::error_code error = steerToFirstSockets(sockets.front(), 1))
        return "nie można skupić nowych połączeń na części wątków (" +
               describeSystemError(error.value()) + ")" + evenSpread;
    steering_ = true;
    active_ = 1;
    sockets_ = std::move(sockets);
    clocks_ = std::move(clocks);
    busyNanos_.resize(threads_);
    waiting_.assign(threads_, false);
    busySinceLastLook(); // the first look's starting point
    watch_ = std::thread([this] { watch(); });
    return {};
}

void ConnectionSteering::widen(int listening)
{
    if (active() == threads_)
        return;
    std::lock_guard lock(mutex_);
    if (steering_ && !stopping_)
        steer(listening, wider());
}

void ConnectionSteering::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stopped_.notify_all();
    }
    if (watch_.joinable())
        watch_.join();
}

void ConnectionSteering::watch()
{
    std::unique_lock lock(mutex_);
    while (!stopped_.wait_for(lock, lookInterval, [this] { return stopping_; })) {
        std::vector<double> busy = busySinceLastLook();
        unsigned next = aThreadIsHeldUp(busy)
                            ? wider()
                            : threadsForLoad(active(), threads_,
                                             std::accumulate(busy.begin(), busy.end(), 0.0));
        if (next != active())
            steer(sockets_.front(), next);
    }
}

std::vector<double> ConnectionSteering::busySinceLastLook()
{
    long long now = nanosOf(CLOCK_MONOTONIC);
    long long elapsed = std::max(now - lookedAtNanos_, 1LL);
    lookedAtNanos_ = now;
    std::vector<double> busy(threads_);
    for (std::size_t i = 0; i < clocks_.size(); ++i) {
        long long cpu = nanosOf(clocks_[i]);
        busy[i] =
            static_cast<double>(std::max(cpu - busyNanos_[i], 0LL)) / static_cast<double>(elapsed);
        busyNanos_[i] = cpu;
    }
    return busy;
}

bool ConnectionSteering::aThreadIsHeldUp(const std::vector<double> &busy)
{
    // A connection waits at two looks in a row on a thread that has hardly
    // run in between: blocked, or kept off the CPU. Its socket's queue waits
    // for it; new connections had better not.
    bool heldUp = false;
    for (unsigned i = 0; i < threads_; ++i) {
        bool waiting = i < active() && acceptQueueLength(sockets_[i]) > 0;
        heldUp = heldUp || (waiting && waiting_[i] && busy[i] < heldUpBusy);
        waiting_[i] = waiting;
    }
    return heldUp;
}

unsigned ConnectionSteering::wider() const
{
    // Twice as many at each sign, so that fifteen threads are reached in
    // four: a burst's first connections wait on few threads only briefly.
    return std::min(2 * active(), threads_);
}

void ConnectionSteering::steer(int listening, unsigned threads)
{
    // Should the program not change, the old one goes on: connections
    // still reach a thread, only not the chosen number of them.
    if (!steerToFirstSockets(listening, threads))
        active_ = threads;
}

} // namespace server
