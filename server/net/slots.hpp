// Per-address connection slots: how many connections one client address may
// hold at once, and how many of them may be in the TLS handshake, so that
// one address opening thousands of idle connections can't take the slots
// of everyone else. IPv6 addresses count by their network (a /56 unless the
// organizer sets another prefix), the block one household or school is
// usually given. Safe to use from many threads.
#pragma once

#include "server/net/address.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace server
{

// Caps per address; 0 leaves that one uncapped.
struct SlotLimits {
    std::size_t connections = 250;
    std::size_t handshakes = 100;
    unsigned ipv6Prefix = defaultIpv6Prefix; // IPv6 addresses count by this network
};

// The address an allowance is kept for: its addressGroup, with its family.
using SlotKey = std::array<unsigned char, 17>;
SlotKey slotKeyOf(const boost::asio::ip::address &address, unsigned ipv6Prefix);

class AddressSlots
{
    struct Counts {
        std::size_t connections = 0;
        std::size_t handshakes = 0;
    };

public:
    explicit AddressSlots(SlotLimits limits) : limits_(limits) {}
    AddressSlots(const AddressSlots &) = delete;
    AddressSlots &operator=(const AddressSlots &) = delete;

    // One connection's slot, handed back when the hold goes away.
    class Hold
    {
    public:
        Hold(AddressSlots &slots, SlotKey key, bool handshaking)
            : slots_(&slots), key_(key), handshaking_(handshaking)
        {
        }
        Hold(Hold &&other) noexcept;
        Hold &operator=(Hold &&other) noexcept;
        ~Hold() { giveBack(); }

        // The TLS handshake ended (either way): its handshake slot is free.
        void handshakeEnded();

    private:
        void giveBack();

        AddressSlots *slots_;
        SlotKey key_;
        bool handshaking_;
    };

    // A slot for a new connection from `address`, which starts with a TLS
    // handshake when `handshaking`; nothing when that address is at its cap.
    std::optional<Hold> take(const boost::asio::ip::address &address, bool handshaking);

    // How many addresses hold a slot now.
    std::size_t addresses();

private:
    void release(const SlotKey &key, bool connection, bool handshake);

    SlotLimits limits_;
    std::mutex mutex_;
    std::map<SlotKey, Counts> counts_;
};

} // namespace server
