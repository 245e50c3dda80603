// The online report's failures that need no real server: a server that never
// answers, cut off at the time limit, and URLs that no request can be built
// from. Replies, redirects, certificates and proxies are tested end to end
// against loopback servers (tests/e2e/test_online_report.py).

#include "client/onlinereport/onlinereport.hpp"
#include "stdio_redirect.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace client;

namespace
{

using namespace std::chrono_literals;

const ChecksumHex checksum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A loopback listener that lets clients connect and then never says a word:
// the kernel completes each connection from the listen backlog, and nothing
// ever reads from it or writes to it.
class SilentListener
{
public:
    SilentListener()
    {
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto *generic = reinterpret_cast<sockaddr *>(&address);
        if (socket_ < 0 || bind(socket_, generic, length) != 0 || listen(socket_, 8) != 0 ||
            getsockname(socket_, generic, &length) != 0)
            ADD_FAILURE() << "cannot listen on the loopback interface";
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(socket_); }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

TEST(PostChecksum, ReportsTheTimeLimitWhenTheServerNeverAnswers)
{
    SilentListener server;
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/checksum";
    StdioRedirect stdio;
    bool accepted = postChecksum(checksum, {url, "", 300ms}).has_value();
    std::string output = stdio.finish();

    EXPECT_FALSE(accepted);
    std::string prefix = "Wystąpił błąd: Post \"" + url + "\": ";
    ASSERT_TRUE(output.starts_with(prefix)) << output;
    std::string cause = output.substr(prefix.size());
    EXPECT_TRUE(cause.find("timed out") != cause.npos || cause.find("timeout") != cause.npos)
        << cause;
    EXPECT_EQ(cause.find('\n'), cause.size() - 1) << "one line, ended by a line feed: " << cause;
}

TEST(PostChecksum, RefusesToBuildARequestFromAnUnusableUrl)
{
    const std::string urls[] = {
        "",
        "https://exa mple.test/api/v1/checksum",
        "https://[::1/api/v1/checksum",
        "https://example.test:99999/api/v1/checksum",
        "https://example.test\n/api/v1/checksum",
    };
    for (const std::string &url : urls) {
        SCOPED_TRACE(testing::PrintToString(url));
        StdioRedirect stdio;
        bool accepted = postChecksum(checksum, {url, "", 300ms}).has_value();
        std::string output = stdio.finish();
        EXPECT_FALSE(accepted);
        EXPECT_EQ(output, "Nie można utworzyć zapytania do serwera\n");
    }
}

} // namespace
