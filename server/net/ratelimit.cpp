#include "server/net/ratelimit.hpp"

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server
{

namespace
{

// Shards keep threads that serve different addresses off one another's lock.
constexpr std::size_t shardCount = 16;
constexpr UnixMicros microsPerMinute = 60'000'000;

struct Bucket {
    double tokens = 0;
    UnixMicros updated = 0;
};

// The name of the bucket `address` draws from.
std::string bucketName(std::string_view address, unsigned ipv6Prefix)
{
    boost::system::error_code error;
    boost::asio::ip::address parsed = boost::asio::ip::make_address(address, error);
    if (error)
        return std::string(address);
    return addressGroup(parsed, ipv6Prefix).to_string();
}

} // namespace

struct RateLimiter::Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Bucket> buckets;
    UnixMicros lastSweep = 0;
};

RateLimiter::RateLimiter(std::int64_t perMinute, unsigned ipv6Prefix)
    : perMinute_(perMinute), ipv6Prefix_(ipv6Prefix), shards_(std::make_unique<Shard[]>(shardCount))
{
}

RateLimiter::~RateLimiter() = default;

std::int64_t RateLimiter::take(std::string_view address, UnixMicros now)
{
    if (perMinute_ <= 0)
        return 0;
    const double capacity = static_cast<double>(perMinute_);
    const double perMicro = capacity / microsPerMinute;
    auto refilled = [&](const Bucket &bucket) {
        UnixMicros elapsed = now > bucket.updated ? now - bucket.updated : 0;
        return std::min(capacity, bucket.tokens + elapsed * perMicro);
    };

    std::string name = bucketName(address, ipv6Prefix_);
    Shard &shard = shards_[std::hash<std::string>{}(name) % shardCount];
    std::lock_guard lock(shard.mutex);
    if (now - shard.lastSweep >= microsPerMinute) {
        std::erase_if(shard.buckets,
                      [&](const auto &entry) { return refilled(entry.second) >= capacity; });
        shard.lastSweep = now;
    }
    auto found = shard.buckets.try_emplace(std::move(name), Bucket{capacity, now}).first;
    Bucket &bucket = found->second;
    bucket.tokens = refilled(bucket);
    bucket.updated = std::max(bucket.updated, now);
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return 0;
    }
    double waitMicros = (1 - bucket.tokens) / perMicro;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(waitMicros / 1e6)));
}

std::size_t RateLimiter::trackedAddresses()
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < shardCount; ++i) {
        std::lock_guard lock(shards_[i].mutex);
        count += shards_[i].buckets.size();
    }
    return count;
}

} // namespace server
