// How listening addresses are shown, read back as --listen reads them.

#include "server/commands/serve.hpp"
#include "server/net/address.hpp"

#include <gtest/gtest.h>

using namespace server;
namespace ip = boost::asio::ip;

// Shows each endpoint as text and parses that text back, which must give the same endpoint.
TEST(EndpointText, ShowsIpv6InBracketsSoThatTheLastColonIsThePort)
{
    struct Case {
        const char *address;
        unsigned short port;
        const char *shown;
    };
    // Without brackets ::1 with port 9100 would read ::1:9100, itself a valid IPv6 address, so the
    // port would be lost.
    const Case cases[] = {
        {"127.0.0.1", 9100, "127.0.0.1:9100"},
        {"0.0.0.0", 443, "0.0.0.0:443"},
        {"::1", 9100, "[::1]:9100"},
        {"::", 443, "[::]:443"},
        {"2001:db8::7", 65535, "[2001:db8::7]:65535"},
    };
    for (const Case &shown : cases) {
        ip::tcp::endpoint endpoint(ip::make_address(shown.address), shown.port);
        EXPECT_EQ(endpointText(endpoint), shown.shown);
        EXPECT_EQ(parseListenAddress(endpointText(endpoint)), endpoint) << shown.shown;
    }
}
