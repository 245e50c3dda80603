// Per-address connection slots: IPv6 counted by /64, IPv4 (also mapped) by
// the whole address, each cap, and slots given back.

#include "server/net/slots.hpp"

#include <gtest/gtest.h>

using namespace server;
namespace ip = boost::asio::ip;

namespace
{

TEST(SlotKey, GroupsIpv6By64AndIpv4ByAddress)
{
    auto key = [](const char *text) { return slotKeyOf(ip::make_address(text)); };
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    EXPECT_NE(key("192.0.2.1"), key("192.0.2.2"));
    EXPECT_EQ(key("192.0.2.1"), key("::ffff:192.0.2.1"));
    EXPECT_NE(key("::1"), key("0.0.0.0"));
}

TEST(AddressSlots, CapsConnectionsAndHandshakesPerAddressAndGivesThemBack)
{
    AddressSlots slots({2, 1});
    const auto one = ip::make_address("2001:db8::1");
    const auto sameNetwork = ip::make_address("2001:db8::2");
    auto first = slots.take(one, true);
    ASSERT_TRUE(first);
    EXPECT_FALSE(slots.take(sameNetwork, true)) << "one handshake at a time";
    EXPECT_TRUE(slots.take(ip::make_address("2001:db8:0:1::1"), true)) << "another /64";
    first->handshakeEnded();
    auto second = slots.take(sameNetwork, true);
    ASSERT_TRUE(second);
    second->handshakeEnded();
    EXPECT_FALSE(slots.take(one, false)) << "two connections at most";
    second.reset();
    EXPECT_TRUE(slots.take(one, false));
    first.reset();
    EXPECT_EQ(slots.addresses(), 0u);
}

TEST(AddressSlots, ZeroLeavesACapOff)
{
    AddressSlots slots({0, 0});
    std::vector<AddressSlots::Hold> holds;
    for (int i = 0; i < 100; ++i) {
        auto hold = slots.take(ip::make_address("192.0.2.1"), true);
        ASSERT_TRUE(hold);
        holds.push_back(std::move(*hold));
    }
}

} // namespace
