/*
 * Parses a comma-separated list of address ranges and tests whether an address falls in one of
 * them. parseRange brings each item to one form, with IPv4-mapped IPv6 turned into IPv4 and the
 * host bits cleared, and isWithin unmaps the address it is given the same way. The comparison then
 * works on raw bytes, whole bytes first and a masked one at the end.
 */
#include "server/status/access.hpp"

#include "server/net/address.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace server
{

namespace
{

namespace net = boost::asio;

// The address's bytes, IPv4 as 4 and IPv6 as 16.
std::vector<unsigned char> bytesOf(const net::ip::address &address)
{
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    auto bytes = address.to_v6().to_bytes();
    return {bytes.begin(), bytes.end()};
}

// True when the first `bits` bits of `a` and `b` are the same.
bool samePrefix(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b,
                unsigned bits)
{
    // For 20 bits this compares two whole bytes, then the third under the mask 0xf0. Zero bits
    // compare nothing and match. Both vectors must hold at least `bits` bits.
    for (std::size_t i = 0; bits > 0; ++i, bits -= std::min(bits, 8u)) {
        unsigned take = std::min(bits, 8u);
        unsigned mask = (0xffu << (8 - take)) & 0xffu;
        if ((a[i] & mask) != (b[i] & mask))
            return false;
    }
    return true;
}

net::ip::address withHostBitsCleared(const net::ip::address &address, unsigned prefixLength)
{
    std::vector<unsigned char> bytes = bytesOf(address);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The bits of byte i that belong to the prefix: for /20 they are 8, 8, 4 and 0. The test
        // comes first because the unsigned subtraction would wrap for bytes past the prefix.
        unsigned kept = prefixLength > 8 * i ? std::min(prefixLength - 8 * unsigned(i), 8u) : 0;
        bytes[i] &= static_cast<unsigned char>((0xffu << (8 - kept)) & 0xffu);
    }
    if (address.is_v4())
        return net::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    net::ip::address_v6::bytes_type v6{};
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return net::ip::address_v6(v6);
}

std::optional<AddressRange> parseRange(std::string_view text)
{
    std::size_t slash = text.find('/');
    boost::system::error_code error;
    // Without a slash `slash` is npos, and substr then takes the whole text.
    net::ip::address address = net::ip::make_address(std::string(text.substr(0, slash)), error);
    if (error)
        return std::nullopt;
    unsigned longest = address.is_v4() ? 32 : 128;
    unsigned prefixLength = longest;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        auto [end, status] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefixLength);
        // The end must be reached, so "24x" is refused, as are an empty prefix and one too large
        // for the type.
        if (digits.empty() || status != std::errc() || end != digits.data() + digits.size() ||
            prefixLength > longest)
            return std::nullopt;
    }
    // "::ffff:192.0.2.0/120" is 192.0.2.0/24: the prefix counted the mapping's 96 bits.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        // A shorter prefix would reach beyond the mapped addresses and has no IPv4 equivalent; it
        // would also wrap in the subtraction below.
        if (prefixLength < 96)
            return std::nullopt;
        address = unmapped(address);
        prefixLength -= 96;
    }
    return AddressRange{withHostBitsCleared(address, prefixLength), prefixLength};
}

} // namespace

std::vector<AddressRange> loopbackRanges()
{
    return {{net::ip::make_address("127.0.0.0"), 8}, {net::ip::make_address("::1"), 128}};
}

std::optional<std::vector<AddressRange>> parseAddressRanges(std::string_view text)
{
    std::vector<AddressRange> ranges;
    while (!text.empty()) {
        std::string_view item = text.substr(0, text.find(','));
        // Drops the item and its comma; the last item has no comma, hence the min.
        text.remove_prefix(std::min(text.size(), item.size() + 1));
        std::optional<AddressRange> range = parseRange(item);
        if (!range)
            return std::nullopt;
        ranges.push_back(*range);
    }
    if (ranges.empty())
        return std::nullopt;
    return ranges;
}

bool isWithin(const net::ip::address &address, const std::vector<AddressRange> &ranges)
{
    net::ip::address own = unmapped(address);
    std::vector<unsigned char> bytes = bytesOf(own);
    for (const AddressRange &range : ranges) {
        // The family is compared first, so samePrefix gets vectors of equal length.
        if (range.network.is_v4() == own.is_v4() &&
            samePrefix(bytes, bytesOf(range.network), range.prefixLength))
            return true;
    }
    return false;
}

} // namespace server
