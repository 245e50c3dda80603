// The per-address rate limit: bursts up to a minute's allowance, then an even
// refill, each address on its own.

#include "server/net/ratelimit.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

constexpr UnixMicros start = 1'700'000'000'000'000;
constexpr UnixMicros second = 1'000'000;

TEST(RateLimiter, LetsABurstThroughThenSaysHowLongToWait)
{
    RateLimiter limiter(60); // one a second on average
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(limiter.take("192.0.2.1", start), 0) << i;
    EXPECT_EQ(limiter.take("192.0.2.1", start), 1);
    // Another address has its own bucket.
    EXPECT_EQ(limiter.take("192.0.2.2", start), 0);
    // A second later one more request may go.
    EXPECT_EQ(limiter.take("192.0.2.1", start + second), 0);
    EXPECT_EQ(limiter.take("192.0.2.1", start + second), 1);
}

TEST(RateLimiter, WaitGrowsWithASlowAllowance)
{
    RateLimiter limiter(2); // one each 30 s
    EXPECT_EQ(limiter.take("a", start), 0);
    EXPECT_EQ(limiter.take("a", start), 0);
    EXPECT_EQ(limiter.take("a", start), 30);
    EXPECT_EQ(limiter.take("a", start + 20 * second), 10);
    EXPECT_EQ(limiter.take("a", start + 30 * second), 0);
}

TEST(RateLimiter, RefillsNoMoreThanOneMinutesAllowance)
{
    RateLimiter limiter(3);
    EXPECT_EQ(limiter.take("a", start), 0);
    const UnixMicros later = start + 3600 * second;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(limiter.take("a", later), 0);
    EXPECT_GT(limiter.take("a", later), 0);
}

TEST(RateLimiter, IPv6AddressesOfOneNetworkShareABucket)
{
    struct Case {
        unsigned ipv6Prefix;
        const char *other;
        bool shared;
    } cases[] = {
        {56, "2001:db8:0:56aa::7", true},      {56, "2001:db8:0:5700::1", false},
        {64, "2001:db8:0:5600:ffff::1", true}, {64, "2001:db8:0:5601::1", false},
        {128, "2001:db8:0:5600::2", false},    {128, "2001:db8:0:5600:0:0:0:1", true},
        {56, "::ffff:192.0.2.1", false},
    };
    for (const Case &c : cases) {
        RateLimiter limiter(2, c.ipv6Prefix);
        EXPECT_EQ(limiter.take("2001:db8:0:5600::1", start), 0);
        EXPECT_EQ(limiter.take("2001:db8:0:5600::1", start), 0);
        EXPECT_EQ(limiter.take(c.other, start) != 0, c.shared) << c.other << " /" << c.ipv6Prefix;
    }
    RateLimiter limiter(1); // the default /56
    EXPECT_EQ(limiter.take("2001:db8:0:5601::1", start), 0);
    EXPECT_GT(limiter.take("2001:db8:0:56fe::1", start), 0);
    // IPv4 stays per address, also mapped, and a name that is no address has its own bucket.
    EXPECT_EQ(limiter.take("192.0.2.1", start), 0);
    EXPECT_GT(limiter.take("::ffff:192.0.2.1", start), 0);
    EXPECT_EQ(limiter.take("192.0.2.2", start), 0);
    EXPECT_EQ(limiter.take("not an address", start), 0);
}

TEST(RateLimiter, ForgetsAddressesWhoseBucketIsFull)
{
    RateLimiter limiter(10);
    for (int i = 0; i < 1000; ++i)
        limiter.take("198.51.100." + std::to_string(i), start);
    EXPECT_EQ(limiter.trackedAddresses(), 1000u);
    // Two minutes on every bucket is full again; taking sweeps them away.
    for (int i = 0; i < 500; ++i)
        limiter.take("203.0.113." + std::to_string(i), start + 120 * second);
    EXPECT_LE(limiter.trackedAddresses(), 500u);
}

TEST(RateLimiter, ZeroTurnsTheLimitOff)
{
    RateLimiter limiter(0);
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(limiter.take("a", start), 0);
}

} // namespace
