// The one HTTP listener both of serve's ports run, on real loopback sockets:
// a port's paths are all in its handler (a new one needs no change to the
// listener), and two listeners keep their own slots, so a flood on one does
// not reach the other. The report port's handler sees the store only
// through a ReportSink, here one kept in memory.

#include "server/net/listener.hpp"
#include "server/net/reporthandler.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

using namespace server;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace
{

const std::string checksum(64, 'c');

// Stores reports in memory and numbers them; health as set.
class MemorySink : public ReportSink
{
public:
    void submit(NewReport report, StoreCompletion done) override
    {
        std::lock_guard lock(mutex_);
        reports.push_back(std::move(report));
        done(StoreOutcome{std::int64_t(reports.size()), {}, {}});
    }
    void submitSms(SmsMessage, SmsCompletion done) override { done(SmsOutcome{true, 0, {}}); }
    void checkHealth(HealthCompletion done) override { done(writable); }

    std::mutex mutex_;
    std::vector<NewReport> reports;
    bool writable = true;
};

// The report port with one more path, as a new feature would add it: the
// new path is answered here, every other request by the report handler. A
// sink's answer may come later, from another thread: this one does.
class WithVersionPath : public HttpHandler
{
public:
    explicit WithVersionPath(HttpHandler &reports) : reports_(reports) {}

    void handle(const HttpRequest &request, Respond respond) override
    {
        if (request.target != "/api/v1/version")
            return reports_.handle(request, std::move(respond));
        std::thread([respond = std::move(respond)] {
            HttpResponse response;
            response.body = "zglos-serwer testowy";
            respond(std::move(response));
        }).detach();
    }
    HttpResponse refuse(RequestProblem problem) override { return reports_.refuse(problem); }

private:
    HttpHandler &reports_;
};

struct Answer {
    int status = 0;
    std::string body;
    std::string contentLength;
    std::string retryAfter;
};

// One request on a fresh connection, the answer read whole.
Answer ask(const tcp::endpoint &at, http::verb method, const std::string &target,
           const std::string &body = {})
{
    net::io_context context;
    tcp::socket socket(context);
    socket.connect(at);
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!body.empty()) {
        request.set(http::field::content_type, "application/x-www-form-urlencoded");
        request.body() = body;
    }
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(method == http::verb::head);
    http::read(socket, buffer, parser);
    const auto &response = parser.get();
    return {static_cast<int>(response.result_int()), response.body(),
            std::string(response[http::field::content_length]),
            std::string(response[http::field::retry_after])};
}

// True when the server closes `socket` before sending anything.
bool closedWithoutAnswer(tcp::socket &socket)
{
    char byte = 0;
    boost::system::error_code error;
    std::size_t read = net::read(socket, net::buffer(&byte, 1), error);
    return read == 0 && (error == net::error::eof || error == net::error::connection_reset);
}

ListenerSettings plainSettings()
{
    ListenerSettings settings;
    settings.threads = 2;
    settings.limits.readTimeout = std::chrono::seconds(5);
    return settings;
}

tcp::endpoint loopback()
{
    return {net::ip::make_address("127.0.0.1"), 0};
}

// Opens and starts `listener` on a free loopback port; where it listens.
tcp::endpoint startOnLoopback(Listener &listener)
{
    EXPECT_EQ(listener.open(loopback()), "");
    tcp::endpoint at = listener.localEndpoint();
    listener.start();
    return at;
}

class ReportPortTest : public ::testing::Test
{
protected:
    MemorySink sink;
    RateLimiter rateLimiter{1200};
    ReportHandler reports{ReportPort{1'000'000'000'000, {}}, sink, rateLimiter, nullptr};
};

TEST_F(ReportPortTest, ANewPathNeedsOnlyAHandlerAndItsWiring)
{
    WithVersionPath handler(reports);
    Listener listener(plainSettings(), handler);
    tcp::endpoint at = startOnLoopback(listener);

    Answer version = ask(at, http::verb::get, "/api/v1/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, "zglos-serwer testowy");
    // HEAD: the GET's length, no body.
    Answer head = ask(at, http::verb::head, "/api/v1/version");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.contentLength, std::to_string(version.body.size()));

    // The report handler's own paths are as they were.
    Answer stored = ask(at, http::verb::post, "/api/v1/checksum", "sha256=" + checksum);
    EXPECT_EQ(stored.status, 200);
    EXPECT_NE(stored.body.find("zgłoszenie nr 1"), std::string::npos) << stored.body;
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0].sha256, checksum);
    EXPECT_EQ(sink.reports[0].clientAddress, "127.0.0.1");
    EXPECT_EQ(ask(at, http::verb::get, "/healthz").status, 200);
    sink.writable = false;
    Answer unhealthy = ask(at, http::verb::get, "/healthz");
    EXPECT_EQ(unhealthy.status, 503);
    EXPECT_EQ(unhealthy.retryAfter, "10");
    EXPECT_EQ(ask(at, http::verb::get, "/api/v1/nie-ma").status, 404);
}

TEST_F(ReportPortTest, RefusesWhatIsTooLargeInTheHandlersWords)
{
    ListenerSettings settings = plainSettings();
    settings.limits.bodyBytes = 100;
    Listener listener(settings, reports);
    tcp::endpoint at = startOnLoopback(listener);
    Answer refused = ask(at, http::verb::post, "/api/v1/checksum", std::string(101, 'x'));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "Zgłoszenie jest za duże");
}

// Each listener has its own slots: one whose every connection is taken
// (in all, and for one address) leaves another answering.
TEST_F(ReportPortTest, TwoListenersKeepTheirOwnSlots)
{
    ListenerSettings full = plainSettings();
    full.limits.maxConnections = 2;
    full.limits.perAddress.connections = 1;
    Listener flooded(full, reports);
    tcp::endpoint floodedAt = startOnLoopback(flooded);
    Listener other(plainSettings(), reports);
    tcp::endpoint otherAt = startOnLoopback(other);

    net::io_context context;
    tcp::socket holder(context), second(context);
    holder.connect(floodedAt);
    // The one slot of 127.0.0.1 is taken by an idle connection: the next
    // one from there is closed at once, unanswered.
    second.connect(floodedAt);
    EXPECT_TRUE(closedWithoutAnswer(second));
    EXPECT_EQ(flooded.connections().load(), 1u);

    EXPECT_EQ(ask(otherAt, http::verb::get, "/healthz").status, 200);
}

TEST_F(ReportPortTest, RefusesAPeerAtAcceptWhenTheListenerSaysSo)
{
    ListenerSettings settings = plainSettings();
    std::promise<net::ip::address> asked;
    settings.admits = [&](const net::ip::address &peer) {
        asked.set_value(peer);
        return false;
    };
    Listener listener(settings, reports);
    tcp::endpoint at = startOnLoopback(listener);
    net::io_context context;
    tcp::socket socket(context);
    socket.connect(at);
    EXPECT_TRUE(closedWithoutAnswer(socket));
    EXPECT_EQ(asked.get_future().get(), net::ip::make_address("127.0.0.1"));
}

// With an answer for refused peers, each gets it without sending a byte
// (its request is never read, nor handed to the handler), and refused
// peers hold none of the listener's slots: more of them than it has slots
// leave its connections at 0. Past its address's slots a refused peer
// still gets the answer, and the connection still closes.
TEST_F(ReportPortTest, TellsARefusedPeerAtAcceptWithoutReadingItOrGivingItASlot)
{
    ListenerSettings settings = plainSettings();
    settings.admits = [](const net::ip::address &) { return false; };
    HttpResponse refusal;
    refusal.status = 403;
    refusal.body = "nie wolno\n";
    settings.notAdmitted = refusal;
    settings.limits.maxConnections = 2;
    settings.limits.perAddress.connections = 1;
    Listener listener(settings, reports);
    tcp::endpoint at = startOnLoopback(listener);

    net::io_context context;
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 4; ++i) {
        silent.emplace_back(context).connect(at);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(silent.back(), buffer, response);
        EXPECT_EQ(response.result_int(), 403u) << i;
        EXPECT_EQ(response.body(), "nie wolno\n") << i;
        EXPECT_FALSE(response.keep_alive()) << i;
        EXPECT_TRUE(closedWithoutAnswer(silent.back())) << i;
    }
    Answer report = ask(at, http::verb::post, "/api/v1/checksum", "sha256=" + checksum);
    EXPECT_EQ(report.status, 403);
    EXPECT_TRUE(sink.reports.empty());
    EXPECT_EQ(listener.connections().load(), 0u);
}

// At a stop, a connection that waits for its request is closed, while a
// request already read is still answered.
TEST(Listener, StopClosesIdleConnectionsAndAnswersTheRequestUnderWay)
{
    struct Held : HttpHandler {
        std::promise<Respond> waiting;
        void handle(const HttpRequest &, Respond respond) override
        {
            waiting.set_value(std::move(respond));
        }
        HttpResponse refuse(RequestProblem) override { return {}; }
    } held;
    Listener listener(plainSettings(), held);
    tcp::endpoint at = startOnLoopback(listener);
    net::io_context context;
    tcp::socket idle(context);
    idle.connect(at);
    std::future<Answer> answer =
        std::async(std::launch::async, [&] { return ask(at, http::verb::get, "/"); });
    Respond respond = held.waiting.get_future().get();

    listener.stop();
    EXPECT_TRUE(closedWithoutAnswer(idle));
    HttpResponse late;
    late.body = "po zatrzymaniu";
    respond(std::move(late));
    respond = nullptr; // it holds the connection
    EXPECT_EQ(answer.get().body, "po zatrzymaniu");
    listener.join();
    EXPECT_EQ(listener.connections().load(), 0u);
}

} // namespace
