// Which of a listener's threads new connections go to: the kernel follows
// the program set on real loopback sockets, and the number of threads
// follows their load.

#include "server/net/steering.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

using namespace server;

namespace
{

// A descriptor closed with its owner.
struct Descriptor {
    explicit Descriptor(int fd_) : fd(fd_) {}
    Descriptor(Descriptor &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

// `count` sockets listening on one loopback port, one SO_REUSEPORT group, in
// the order they began listening.
std::vector<Descriptor> reusePortGroup(int count, sockaddr_in &at)
{
    std::vector<Descriptor> group;
    at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        Descriptor &socket = group.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
        int on = 1;
        EXPECT_EQ(setsockopt(socket.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        EXPECT_EQ(bind(socket.fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        EXPECT_EQ(listen(socket.fd, 256), 0);
        socklen_t size = sizeof at;
        getsockname(socket.fd, reinterpret_cast<sockaddr *>(&at), &size);
    }
    return group;
}

// Each socket's accept queue once `total` connections wait in all of them
// (the kernel queues a connection as its handshake ends, maybe just after
// connect returns).
std::vector<std::size_t> queuesOnceAllWait(const std::vector<Descriptor> &group, std::size_t total)
{
    std::vector<std::size_t> queues(group.size());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        for (std::size_t i = 0; i < group.size(); ++i)
            queues[i] = acceptQueueLength(group[i].fd);
        if (std::accumulate(queues.begin(), queues.end(), std::size_t{0}) >= total)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
    return queues;
}

void connectTimes(int count, const sockaddr_in &at, std::vector<Descriptor> &clients)
{
    for (int i = 0; i < count; ++i) {
        Descriptor &client = clients.emplace_back(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(connect(client.fd, reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
    }
}

} // namespace

// Sent to the first socket alone, every connection waits there; sent to
// the first two, each of them gets some (all 64 to one of two: once in
// 2^63) and the others none.
TEST(ConnectionSteering, TheKernelSendsNewConnectionsToTheFirstSocketsOnly)
{
    sockaddr_in at{};
    std::vector<Descriptor> group = reusePortGroup(4, at);
    std::vector<Descriptor> clients;

    ASSERT_FALSE(steerToFirstSockets(group[2].fd, 1)); // through any socket of the group
    connectTimes(32, at, clients);
    EXPECT_EQ(queuesOnceAllWait(group, 32), (std::vector<std::size_t>{32, 0, 0, 0}));

    ASSERT_FALSE(steerToFirstSockets(group[0].fd, 2));
    connectTimes(64, at, clients);
    std::vector<std::size_t> queues = queuesOnceAllWait(group, 96);
    EXPECT_GT(queues[0], 32u);
    EXPECT_GT(queues[1], 0u);
    EXPECT_EQ(queues[0] + queues[1], 96u);
    EXPECT_EQ(queues[2] + queues[3], 0u);
}

TEST(ConnectionSteering, ASocketOfNoGroupIsRefusedWithWhy)
{
    Descriptor alone(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(alone.fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(alone.fd, 16), 0);
    EXPECT_TRUE(steerToFirstSockets(alone.fd, 1));
}

// As many threads as keep each busy about half the time, at once when the
// load rises, one fewer a look when it falls, never fewer than one nor more
// than there are.
TEST(ConnectionSteering, TheThreadsFollowTheLoad)
{
    struct Case {
        unsigned active, threads;
        double busyThreads;
        unsigned next;
    };
    const Case cases[] = {
        {1, 15, 0.0, 1}, {1, 15, 0.45, 1},  {1, 15, 0.55, 2}, {2, 15, 3.2, 7}, {3, 15, 1.4, 3},
        {8, 15, 0.1, 7}, {15, 15, 0.0, 14}, {4, 4, 9.0, 4},   {2, 2, 0.1, 1},  {1, 1, 5.0, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(threadsForLoad(c.active, c.threads, c.busyThreads), c.next)
            << c.active << " of " << c.threads << " busy " << c.busyThreads;
}
