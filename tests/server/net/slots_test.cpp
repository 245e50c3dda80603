// Per-address connection slots: IPv6 counted by the network of the prefix
// the organizer sets, IPv4 (also mapped) by the whole address, each cap, and
// slots given back.

#include "server/net/slots.hpp"

#include <gtest/gtest.h>

using namespace server;
namespace ip = boost::asio::ip;

namespace
{

// The prefix is fixed at 64, so an IPv6 key rests on the first four groups alone: the pair ending
// in 2::1 and 2:ffff:ffff:ffff:ffff is one network, while 3::1 is the next.
TEST(SlotKey, GroupsIpv6By64AndIpv4ByAddress)
{
    auto key = [](const char *text) { return slotKeyOf(ip::make_address(text), 64); };
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    EXPECT_NE(key("192.0.2.1"), key("192.0.2.2"));
    EXPECT_EQ(key("192.0.2.1"), key("::ffff:192.0.2.1"));
    EXPECT_NE(key("::1"), key("0.0.0.0"));
}

TEST(AddressSlots, CapsConnectionsAndHandshakesPerAddressAndGivesThemBack)
{
    // Two connections and one handshake at a time for each /64.
    AddressSlots slots({2, 1, 64});
    const auto one = ip::make_address("2001:db8::1");
    const auto sameNetwork = ip::make_address("2001:db8::2");
    auto first = slots.take(one, true);
    ASSERT_TRUE(first);
    EXPECT_FALSE(slots.take(sameNetwork, true)) << "one handshake at a time";
    // The hold returned here is a temporary that dies with the statement, so this network leaves
    // nothing behind for the count at the end.
    EXPECT_TRUE(slots.take(ip::make_address("2001:db8:0:1::1"), true)) << "another /64";
    // Ending the handshake frees only the handshake slot; the connection still counts until its
    // hold is destroyed.
    first->handshakeEnded();
    auto second = slots.take(sameNetwork, true);
    ASSERT_TRUE(second);
    second->handshakeEnded();
    // Asked for without a handshake, so only the connection cap can be what refuses it.
    EXPECT_FALSE(slots.take(one, false)) << "two connections at most";
    second.reset();
    EXPECT_TRUE(slots.take(one, false));
    first.reset();
    // A network whose last hold is gone must drop out of the table, not stay with a count of zero.
    EXPECT_EQ(slots.addresses(), 0u);
}

TEST(AddressGroup, KeepsIpv4WholeAndIpv6ToItsPrefix)
{
    // Prefixes off a group boundary cut inside it: bbcc becomes bb00 at 56 and bbc0 at 60, and at
    // 127 only the last bit goes, 5 to 4. A prefix above 128 keeps the whole address, and a scope
    // such as %1 is dropped.
    struct Case {
        const char *address;
        unsigned ipv6Prefix;
        const char *group;
    } cases[] = {
        {"192.0.2.77", 56, "192.0.2.77"},
        {"192.0.2.77", 32, "192.0.2.77"},
        {"::ffff:192.0.2.77", 56, "192.0.2.77"},
        {"2001:db8:aaaa:bbcc:1:2:3:4", 64, "2001:db8:aaaa:bbcc::"},
        {"2001:db8:aaaa:bbcc:1:2:3:4", 56, "2001:db8:aaaa:bb00::"},
        {"2001:db8:aaaa:bbff:ffff:ffff:ffff:ffff", 56, "2001:db8:aaaa:bb00::"},
        {"2001:db8:aaaa:bbcc:1:2:3:4", 48, "2001:db8:aaaa::"},
        {"2001:db8:aaaa:bbcc:1:2:3:4", 60, "2001:db8:aaaa:bbc0::"},
        {"2001:db8:aaaa:bbcc:1:2:3:4", 32, "2001:db8::"},
        {"2001:db8:aaaa:bbcc:1:2:3:4", 128, "2001:db8:aaaa:bbcc:1:2:3:4"},
        {"2001:db8:aaaa:bbcc:1:2:3:4", 127, "2001:db8:aaaa:bbcc:1:2:3:4"},
        {"2001:db8:aaaa:bbcc:1:2:3:5", 127, "2001:db8:aaaa:bbcc:1:2:3:4"},
        {"2001:db8:aaaa:bbcc:1:2:3:4", 300, "2001:db8:aaaa:bbcc:1:2:3:4"},
        {"fe80::1%1", 64, "fe80::"},
        {"::1", 56, "::"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(addressGroup(ip::make_address(c.address), c.ipv6Prefix).to_string(), c.group)
            << c.address << " /" << c.ipv6Prefix;
}

TEST(AddressSlots, HoldsANetworkOfManySubnetsLikeOneAddress)
{
    AddressSlots slots({3, 0, 56}); // the default prefix
    std::vector<AddressSlots::Hold> holds;
    for (const char *address : {"2001:db8:0:5600::1", "2001:db8:0:5601::1", "2001:db8:0:56ff::9"}) {
        auto hold = slots.take(ip::make_address(address), false);
        ASSERT_TRUE(hold) << address;
        // The moved-from hold dies at the end of each round and must not give its slot back, or
        // the fourth connection below would be let in.
        holds.push_back(std::move(*hold));
    }
    EXPECT_FALSE(slots.take(ip::make_address("2001:db8:0:5642::1"), false)) << "the same /56";
    EXPECT_TRUE(slots.take(ip::make_address("2001:db8:0:5700::1"), false)) << "the next /56";
    EXPECT_TRUE(slots.take(ip::make_address("192.0.2.1"), false));
    // Only the /56 is still held; the two temporaries above returned their slots.
    EXPECT_EQ(slots.addresses(), 1u);
}

TEST(AddressSlots, ZeroLeavesACapOff)
{
    AddressSlots slots({0, 0});
    std::vector<AddressSlots::Hold> holds;
    // All hundred holds stay alive and in their handshake, so either cap, if zero meant "none
    // allowed" or some small default, would stop the loop.
    for (int i = 0; i < 100; ++i) {
        auto hold = slots.take(ip::make_address("192.0.2.1"), true);
        ASSERT_TRUE(hold);
        holds.push_back(std::move(*hold));
    }
}

} // namespace
