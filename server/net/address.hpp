// Client addresses as the server counts, compares and logs them: a
// dual-stack socket shows an IPv4 client as ::ffff:a.b.c.d, which is the same
// client as a.b.c.d; and one household or school is given a whole IPv6
// network, which per-address limits count as one client.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <string>

namespace server
{

// `address`, or the IPv4 address it maps.
inline boost::asio::ip::address unmapped(const boost::asio::ip::address &address)
{
    namespace ip = boost::asio::ip;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// The IPv6 prefix length per-address limits count by unless the organizer
// sets another: /56 is what a home or a small school is usually given, and
// all of it is in one hand.
inline constexpr unsigned defaultIpv6Prefix = 56;

// The network per-address limits count `address` in: an IPv4 address whole
// (also when mapped into IPv6), an IPv6 address with all but its first
// `ipv6Prefix` bits (at most 128) cleared.
inline boost::asio::ip::address addressGroup(const boost::asio::ip::address &address,
                                             unsigned ipv6Prefix)
{
    namespace ip = boost::asio::ip;
    ip::address plain = unmapped(address);
    if (plain.is_v4())
        return plain;
    ip::address_v6 v6(plain.to_v6().to_bytes()); // the zone of a link-local address dropped
    return ip::make_network_v6(v6, static_cast<unsigned short>(std::min(ipv6Prefix, 128u)))
        .network();
}

} // namespace server
