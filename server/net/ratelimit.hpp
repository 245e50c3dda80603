// Per-address rate limit: each client address has a bucket that holds up to
// a minute's allowance of requests and refills evenly over the minute, so a
// burst (a whole school behind one address at the deadline) passes while a
// steady flood is slowed to the allowance. IPv6 addresses share the bucket
// of their network, as they share connection slots (see addressGroup).
// Safe to use from many threads.
#pragma once

#include "server/base/clock.hpp"
#include "server/net/address.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace server
{

class RateLimiter
{
public:
    // `perMinute` requests a minute for each address, IPv6 ones counted by
    // their first `ipv6Prefix` bits; 0 turns the limit off.
    explicit RateLimiter(std::int64_t perMinute, unsigned ipv6Prefix = defaultIpv6Prefix);
    ~RateLimiter();
    RateLimiter(const RateLimiter &) = delete;
    RateLimiter &operator=(const RateLimiter &) = delete;

    // Takes one request from the bucket of `address` at time `now`: 0 when
    // it may go on, otherwise the whole seconds (at least 1) until it may.
    // An `address` that is no IP address has a bucket of its own.
    std::int64_t take(std::string_view address, UnixMicros now);

    // How many addresses are remembered; full buckets are forgotten about
    // once a minute, so that the table does not grow without bound.
    std::size_t trackedAddresses();

private:
    struct Shard;
    std::int64_t perMinute_;
    unsigned ipv6Prefix_;
    std::unique_ptr<Shard[]> shards_;
};

} // namespace server
