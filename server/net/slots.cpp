/*
 * Counts open connections and running handshakes per address group, under one mutex. take raises
 * the counts and returns a Hold; destroying the Hold, or assigning another over it, lowers them
 * through release. A Hold keeps a plain pointer to its AddressSlots, which must therefore outlive
 * it.
 */
#include "server/net/slots.hpp"

#include "server/net/address.hpp"

#include <algorithm>
#include <utility>

namespace server
{

SlotKey slotKeyOf(const boost::asio::ip::address &address, unsigned ipv6Prefix)
{
    // Zero-filled because an IPv4 group sets just key[0] to key[4]: the other twelve bytes must
    // match too for two keys to be equal.
    SlotKey key{};
    boost::asio::ip::address group = addressGroup(address, ipv6Prefix);
    if (group.is_v4()) {
        auto bytes = group.to_v4().to_bytes();
        key[0] = 4;
        std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
    } else {
        auto bytes = group.to_v6().to_bytes();
        key[0] = 6;
        std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
    }
    return key;
}

AddressSlots::Hold::Hold(Hold &&other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), key_(other.key_),
      handshaking_(other.handshaking_)
{
}

AddressSlots::Hold &AddressSlots::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        giveBack();
        slots_ = std::exchange(other.slots_, nullptr);
        key_ = other.key_;
        handshaking_ = other.handshaking_;
    }
    return *this;
}

void AddressSlots::Hold::giveBack()
{
    if (slots_ != nullptr)
        slots_->release(key_, true, handshaking_);
    slots_ = nullptr;
}

void AddressSlots::Hold::handshakeEnded()
{
    if (slots_ != nullptr && handshaking_)
        slots_->release(key_, false, true);
    // Cleared so that neither a second call nor giveBack lowers the handshake count again.
    handshaking_ = false;
}

std::optional<AddressSlots::Hold> AddressSlots::take(const boost::asio::ip::address &address,
                                                     bool handshaking)
{
    SlotKey key = slotKeyOf(address, limits_.ipv6Prefix);
    std::lock_guard lock(mutex_);
    Counts &counts = counts_[key];
    // With a cap of 250, the 250th connection finds a count of 249 and gets in; the next finds 250
    // and is refused. A new entry starts at zero, below any cap that is set, so a refusal leaves
    // no empty entry behind.
    bool full = (limits_.connections != 0 && counts.connections >= limits_.connections) ||
                (handshaking && limits_.handshakes != 0 && counts.handshakes >= limits_.handshakes);
    if (full)
        return std::nullopt;
    ++counts.connections;
    if (handshaking)
        ++counts.handshakes;
    return std::optional<Hold>(std::in_place, *this, key, handshaking);
}

std::size_t AddressSlots::addresses()
{
    std::lock_guard lock(mutex_);
    return counts_.size();
}

void AddressSlots::release(const SlotKey &key, bool connection, bool handshake)
{
    std::lock_guard lock(mutex_);
    auto found = counts_.find(key);
    if (found == counts_.end())
        return;
    if (connection)
        --found->second.connections;
    if (handshake)
        --found->second.handshakes;
    // Dropping the entry with its last connection keeps addresses() a count of current holders.
    if (found->second.connections == 0)
        counts_.erase(found);
}

} // namespace server
