#include "server/base/handoff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace server
{
namespace
{

struct Delivery {
    std::string target;
    std::vector<HandoffBatch::Task> tasks;
};
thread_local std::vector<Delivery> *deliveries = nullptr;

void record(void *target, std::vector<HandoffBatch::Task> tasks)
{
    deliveries->push_back({*static_cast<std::string *>(target), std::move(tasks)});
}

// What is held for one target goes over in one delivery as the batch
// closes, in the order held; nothing goes before; an inner batch hands
// over its own as it closes, and the outer one is open again after it.
// Another thread has no batch open.
TEST(HandoffBatch, HandsEachTargetItsTasksAtOnceAsItCloses)
{
    std::vector<Delivery> delivered;
    deliveries = &delivered;
    std::string a = "a", b = "b";
    std::string ran;
    EXPECT_EQ(HandoffBatch::current(), nullptr);
    {
        HandoffBatch batch;
        ASSERT_EQ(HandoffBatch::current(), &batch);
        batch.hold(&a, record, [&] { ran += "a1"; });
        batch.hold(&b, record, [&] { ran += "b1"; });
        batch.hold(&a, record, [&] { ran += "a2"; });
        {
            HandoffBatch inner;
            HandoffBatch::current()->hold(&b, record, [&] { ran += "b-inner"; });
        }
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].target, "b");
        EXPECT_EQ(HandoffBatch::current(), &batch);
        HandoffBatch *elsewhere = &batch;
        std::thread([&] { elsewhere = HandoffBatch::current(); }).join();
        EXPECT_EQ(elsewhere, nullptr);
    }
    EXPECT_EQ(HandoffBatch::current(), nullptr);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1].target, "a");
    EXPECT_EQ(delivered[2].target, "b");
    EXPECT_EQ(delivered[1].tasks.size(), 2u);
    EXPECT_EQ(delivered[2].tasks.size(), 1u);
    for (std::size_t i : {1u, 2u, 0u})
        for (auto &task : delivered[i].tasks)
            task();
    EXPECT_EQ(ran, "a1a2b1b-inner");
    deliveries = nullptr;
}

} // namespace
} // namespace server
