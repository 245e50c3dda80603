// Who may see the organizers' status listener: address ranges in CIDR
// notation ("192.0.2.0/24", "2001:db8::/32", a bare address for itself),
// loopback only unless the operator names others.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace server
{

struct AddressRange {
    boost::asio::ip::address network; // its host bits cleared
    unsigned prefixLength = 0;
};

// 127.0.0.0/8 and ::1/128.
std::vector<AddressRange> loopbackRanges();

// "A,B,...", each an address with an optional "/prefix"; nothing when any
// item is not one, its prefix is too long for its family, or the list is
// empty. IPv4 addresses mapped into IPv6 are read as IPv4.
std::optional<std::vector<AddressRange>> parseAddressRanges(std::string_view text);

// True when `address` (IPv4-mapped IPv6 taken as IPv4) is within one of `ranges`.
bool isWithin(const boost::asio::ip::address &address, const std::vector<AddressRange> &ranges);

} // namespace server
