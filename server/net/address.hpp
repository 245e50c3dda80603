// Client addresses as the server counts, compares and logs them: a
// dual-stack socket shows an IPv4 client as ::ffff:a.b.c.d, which is the same
// client as a.b.c.d.
#pragma once

#include <boost/asio/ip/address.hpp>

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

} // namespace server
