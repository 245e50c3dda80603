// The one HTTP listener both of serve's ports run, on real loopback sockets:
// a port's paths are all in its handler (a new one needs no change to the
// listener), and two listeners keep their own slots, so a flood on one does
// not reach the other. The report port's handler sees the store only
// through a ReportSink, here one kept in memory.

#include "server/base/handoff.hpp"
#include "server/net/listener.hpp"
#include "server/net/reporthandler.hpp"
#include "server/sms/webhook.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// GCC with the sanitizers' checks inlined takes Boost.Optional's storage in
// Beast's response parser for maybe uninitialized: header code, and a false
// alarm the plain build does not raise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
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
    void submitSms(SmsMessage message, SmsCompletion done) override
    {
        std::lock_guard lock(mutex_);
        smsMessages.push_back(std::move(message));
        done(smsOutcome);
    }
    void checkHealth(HealthCompletion done) override { done(writable); }

    std::mutex mutex_;
    std::vector<NewReport> reports;
    std::vector<SmsMessage> smsMessages;
    SmsOutcome smsOutcome{true, 0, {}}; // what each SMS submitted comes to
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
    HttpResponse refuse(RequestProblem problem, std::string_view target) override
    {
        return reports_.refuse(problem, target);
    }

private:
    HttpHandler &reports_;
};

struct Answer {
    int status = 0;
    std::string body;
    std::string contentLength;
    std::string retryAfter;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection, the answer read whole; the body sent
// with its Content-Length, or `chunked`.
Answer ask(const tcp::endpoint &at, http::verb method, const std::string &target,
           const std::string &body = {}, const Headers &headers = {}, bool chunked = false)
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
    for (const auto &[name, value] : headers)
        request.set(name, value);
    request.prepare_payload();
    if (chunked)
        request.chunked(true);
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
    ReportHandler reports{ReportPort{1'000'000'000'000, {}, {}}, sink, rateLimiter, nullptr};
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

// X-Timestamp and X-Signature as the phone's app signs `body` now with `key`.
Headers signedHeaders(const std::string &key, const std::string &body)
{
    std::string timestamp = std::to_string(currentUnixMicros() / 1'000'000);
    std::string signed_ = body + timestamp;
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char *>(signed_.data()), signed_.size(), mac,
              sizeof mac, &length);
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", mac[i]);
        hex += digits;
    }
    return {{"X-Timestamp", timestamp}, {"X-Signature", hex}};
}

// An sms:received event whose text is `text`, as the app posts it.
std::string smsEvent(const std::string &text)
{
    return R"({"deviceId":"d1","event":"sms:received","id":"E1","payload":{"messageId":"m1",)"
           R"("message":")" +
           text + R"(","sender":"+48600100200","receivedAt":"2026-06-22T15:46:11.000+02:00"}})";
}

// The webhook's path takes a body up to its own limit, larger than the
// report path's, announced or chunked; over it, it is refused in the
// webhook's words; the report path's limit stays, and without the webhook
// its path is unknown and has the usual limit.
TEST_F(ReportPortTest, TheSmsWebhookHasItsOwnBodyLimitAndTheReportPathKeepsIts)
{
    const std::string key = "klucz-testowy";
    SmsWebhookHandler webhook(key, sink, nullptr);
    ReportHandler withWebhook{ReportPort{1'000'000'000'000, {}, {}}, sink, rateLimiter, nullptr,
                              &webhook};
    Listener listener(plainSettings(), withWebhook);
    tcp::endpoint at = startOnLoopback(listener);

    std::string longText(4000, 'x');
    std::string body = smsEvent(longText);
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with its length");
        Answer stored =
            ask(at, http::verb::post, "/api/v1/sms", body, signedHeaders(key, body), chunked);
        EXPECT_EQ(stored.status, 200) << stored.body;
        Answer report = ask(at, http::verb::post, "/api/v1/checksum", body, {}, chunked);
        EXPECT_EQ(report.status, 413);
        EXPECT_EQ(report.body, "Zgłoszenie jest za duże");

        std::string tooLong = smsEvent(std::string(maxWebhookBodySize, 'x'));
        Answer refused =
            ask(at, http::verb::post, "/api/v1/sms", tooLong, signedHeaders(key, tooLong), chunked);
        EXPECT_EQ(refused.status, 413);
        EXPECT_EQ(refused.body,
                  "Treść wywołania webhooka SMS jest za duża (najwięcej 16384 bajtów)");
    }
    ASSERT_EQ(sink.smsMessages.size(), 2u);
    EXPECT_EQ(sink.smsMessages[0].text, longText);
    EXPECT_EQ(sink.smsMessages[0].source, "webhook, zdarzenie E1");
    EXPECT_TRUE(sink.reports.empty());

    Answer unsigned_ = ask(at, http::verb::post, "/api/v1/sms", body);
    EXPECT_EQ(unsigned_.status, 401);
    EXPECT_EQ(unsigned_.body, "Odrzucono wywołanie webhooka SMS: brak nagłówka X-Signature");

    Listener without(plainSettings(), reports);
    tcp::endpoint withoutAt = startOnLoopback(without);
    EXPECT_EQ(ask(withoutAt, http::verb::post, "/api/v1/sms", "{}").status, 404);
    EXPECT_EQ(
        ask(withoutAt, http::verb::post, "/api/v1/sms", body, signedHeaders(key, body)).status,
        413);
    EXPECT_EQ(sink.smsMessages.size(), 2u);
}

// The phone is answered only with what became of its message: 200 when it
// is stored now (a report with its number) or was before, 503 when it was
// not, so that the app tries again; each counted by its outcome.
TEST_F(ReportPortTest, AnswersTheSmsWebhookWithWhatBecameOfTheMessage)
{
    const std::string key = "klucz-testowy";
    Metrics metrics(currentUnixMicros(), std::nullopt, 1000);
    SmsWebhookHandler webhook(key, sink, &metrics);
    ReportHandler withWebhook{ReportPort{1'000'000'000'000, {}, {}}, sink, rateLimiter, nullptr,
                              &webhook};
    Listener listener(plainSettings(), withWebhook);
    tcp::endpoint at = startOnLoopback(listener);
    struct Case {
        const char *text;
        SmsOutcome outcome;
        int status;
        const char *answer;
        const char *retryAfter;
        const char *counted;
    };
    const Case cases[] = {
        {"zglaszam 62 plik e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         {true, 7, {}},
         200,
         "Przyjęto zgłoszenie SMS nr 7",
         "",
         "report"},
        {"Kiedy wyniki?",
         {true, 0, {}},
         200,
         "Zapisano wiadomość: Nie jest zgłoszeniem",
         "",
         "not_report"},
        {"zglaszam 62 plik abc",
         {true, 0, {}},
         200,
         "Zapisano wiadomość: Urwana wiadomość",
         "",
         "not_report"},
        {"Kiedy wyniki?", {false, 0, {}}, 200, "Ta wiadomość jest już zapisana", "", "known"},
        {"Kiedy wyniki?",
         {false, 0, "brak miejsca na dysku"},
         503,
         "Nie udało się zapisać wiadomości; telefon ponowi próbę",
         "10",
         "unavailable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        sink.smsOutcome = c.outcome;
        std::string body = smsEvent(c.text);
        Answer answer = ask(at, http::verb::post, "/api/v1/sms", body, signedHeaders(key, body));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        EXPECT_EQ(answer.retryAfter, c.retryAfter);
    }
    std::string exposition = metrics.exposition({});
    for (const auto &[outcome, count] : {std::pair{"report", 1},
                                         {"not_report", 2},
                                         {"known", 1},
                                         {"unavailable", 1},
                                         {"unauthorized", 0}})
        EXPECT_NE(exposition.find(std::string("zglos_sms_webhook_calls_total{outcome=\"") +
                                  outcome + "\"} " + std::to_string(count)),
                  std::string::npos)
            << outcome;
    ASSERT_TRUE(metrics.lastWebhookCall());
    EXPECT_LE(*metrics.lastWebhookCall(), currentUnixMicros());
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
    // Its threads accept on sockets of their own, in no order between
    // them: the holder is accepted before the next one comes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (flooded.connections().load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(flooded.connections().load(), 1u);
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
        HttpResponse refuse(RequestProblem, std::string_view) override { return {}; }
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

// A thread held up between a request's time stamp and its hand-off to the
// handler (as a busy machine may hold it, for any time) is waited for:
// `then` runs once every request stamped before the call has been handed
// on, on every thread, whichever is released first; and a listener stopped
// at once still runs it. Requests are sent until two threads hold one:
// the first thread is held by its first, new connections wait for it until
// the listener sends them to other threads too, and each thread that got
// one is held by its first, the others waiting behind it unread.
TEST(Listener, AfterRequestsSoFarWaitsForTheRequestsUnderWayOnEveryThread)
{
    struct Stalling : HttpHandler {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> entered;
        std::set<std::string> released;
        bool releaseAll = false;
        int handedOn = 0;
        void handle(const HttpRequest &request, Respond respond) override
        {
            std::string target(request.target);
            std::unique_lock lock(mutex);
            entered.push_back(target);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(20),
                             [&] { return releaseAll || released.count(target) != 0; });
            ++handedOn;
            lock.unlock();
            respond(HttpResponse{});
        }
        HttpResponse refuse(RequestProblem, std::string_view) override { return {}; }
    };
    constexpr int threads = 3;
    constexpr int mostRequests = 400;
    for (bool lastFirst : {false, true}) {
        SCOPED_TRACE(lastFirst ? "the last one held released first" : "the first released first");
        Stalling stalling;
        ListenerSettings settings = plainSettings();
        settings.threads = threads;
        Listener listener(settings, stalling);
        tcp::endpoint at = startOnLoopback(listener);
        std::vector<std::future<Answer>> answers;
        std::vector<std::string> held;
        for (int i = 0; held.empty() && i < mostRequests; ++i) {
            answers.push_back(std::async(std::launch::async, [&at, i] {
                return ask(at, http::verb::get, "/" + std::to_string(i));
            }));
            std::unique_lock lock(stalling.mutex);
            if (stalling.changed.wait_for(lock, std::chrono::milliseconds(50),
                                          [&] { return stalling.entered.size() >= 2; }))
                held = stalling.entered;
        }
        ASSERT_GE(held.size(), 2u);
        std::promise<int> handedOnThen;
        listener.afterRequestsSoFar([&] {
            std::lock_guard lock(stalling.mutex);
            handedOnThen.set_value(stalling.handedOn);
        });
        std::future<int> ran = handedOnThen.get_future();
        if (lastFirst)
            std::reverse(held.begin(), held.end());
        // One held request let go, then the rest: the requests a thread
        // read after the call (accepted before it, maybe) are let go too.
        for (bool all : {false, true}) {
            // Time for a listener that does not wait to run `then` too early.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard lock(stalling.mutex);
            stalling.released.insert(held.front());
            stalling.releaseAll = all;
            stalling.changed.notify_all();
        }
        ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // Every request held at the call was handed on by then.
        EXPECT_GE(ran.get(), static_cast<int>(held.size()));
        for (std::future<Answer> &answer : answers)
            EXPECT_EQ(answer.get().status, 200);
        bool ranAtStop = false;
        listener.afterRequestsSoFar([&] { ranAtStop = true; });
        listener.stop();
        listener.join();
        EXPECT_TRUE(ranAtStop);
    }
}

// Each thread accepts on a socket of its own and keeps what it accepted:
// a connection is read, handed to the handler and answered on one thread.
// The listener's limit holds across them: with every slot taken by idle
// connections, a new one waits unaccepted (counted in the backlog) until
// one closes, whichever thread's socket it came to.
TEST(Listener, KeepsEachConnectionOnOneThreadAndItsLimitAcrossThreads)
{
    struct Recording : HttpHandler {
        std::mutex mutex;
        std::vector<std::thread::id> handledOn;
        std::vector<std::jthread> answering;
        void handle(const HttpRequest &, Respond respond) override
        {
            std::lock_guard lock(mutex);
            handledOn.push_back(std::this_thread::get_id());
            // Answered from another thread, as the writer answers.
            answering.emplace_back([respond = std::move(respond)] { respond(HttpResponse{}); });
        }
        HttpResponse refuse(RequestProblem, std::string_view) override { return {}; }
    } recording;
    ListenerSettings settings = plainSettings();
    settings.threads = 4;
    settings.limits.maxConnections = 3;
    Listener listener(settings, recording);
    tcp::endpoint at = startOnLoopback(listener);

    // One keep-alive connection asks three times: one thread answers all.
    net::io_context context;
    tcp::socket kept(context);
    kept.connect(at);
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
        http::request<http::empty_body> request{http::verb::get, "/", 11};
        request.set(http::field::host, "localhost");
        http::write(kept, request);
        http::response<http::string_body> response;
        http::read(kept, buffer, response);
        ASSERT_EQ(response.result_int(), 200u);
    }
    {
        std::lock_guard lock(recording.mutex);
        ASSERT_EQ(recording.handledOn.size(), 3u);
        EXPECT_EQ(std::set(recording.handledOn.begin(), recording.handledOn.end()).size(), 1u);
    }

    std::vector<tcp::socket> idle;
    for (int i = 0; i < 2; ++i)
        idle.emplace_back(context).connect(at);
    auto connectionsAre = [&](std::size_t count) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (listener.connections().load() != count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return listener.connections().load() == count;
    };
    ASSERT_TRUE(connectionsAre(3));
    // More connect than there are slots: each thread's socket that gets
    // one leaves it waiting, and the listener stays at its limit.
    for (int i = 0; i < 8; ++i)
        idle.emplace_back(context).connect(at);
    auto backlogIs = [&](std::size_t count) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (listener.acceptBacklog() != count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return listener.acceptBacklog() == count;
    };
    ASSERT_TRUE(backlogIs(8));
    EXPECT_EQ(listener.connections().load(), 3u);
    // One closes: one of the waiting is taken, and no more. It is counted
    // once its session starts, a moment after it leaves the queue.
    kept.close();
    ASSERT_TRUE(backlogIs(7));
    EXPECT_TRUE(connectionsAre(3));
    EXPECT_EQ(listener.acceptBacklog(), 7u);
}

// New connections go to one thread while the load is light. When it is
// held up with connections waiting for it, the next ones go to others too,
// while the waiting ones still wait for it; with the load gone, back to one.
TEST(Listener, GathersNewConnectionsOnFewThreadsAndPassesAHeldUpOne)
{
    struct Holding : HttpHandler {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::thread::id> handledOn;
        bool holding = false;
        void handle(const HttpRequest &request, Respond respond) override
        {
            std::unique_lock lock(mutex);
            handledOn.push_back(std::this_thread::get_id());
            changed.notify_all();
            if (request.target == "/hold") {
                holding = true;
                changed.wait_for(lock, std::chrono::seconds(20), [&] { return !holding; });
            }
            lock.unlock();
            respond(HttpResponse{});
        }
        HttpResponse refuse(RequestProblem, std::string_view) override { return {}; }
        std::size_t threadsSeen() { return std::set(handledOn.begin(), handledOn.end()).size(); }
    } holding;
    ListenerSettings settings = plainSettings();
    settings.threads = 4;
    Listener listener(settings, holding);
    tcp::endpoint at = startOnLoopback(listener);
    auto activeThreadsBecome = [&](auto wanted) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!wanted(listener.activeThreads()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return wanted(listener.activeThreads());
    };
    auto askAtOnce = [&at](const char *target) {
        return std::async(std::launch::async,
                          [&at, target] { return ask(at, http::verb::get, target); });
    };

    EXPECT_EQ(listener.activeThreads(), 1u);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(ask(at, http::verb::get, "/").status, 200);
    {
        std::lock_guard lock(holding.mutex);
        EXPECT_EQ(holding.threadsSeen(), 1u);
    }

    std::vector<std::future<Answer>> answers;
    answers.push_back(askAtOnce("/hold"));
    {
        std::unique_lock lock(holding.mutex);
        ASSERT_TRUE(holding.changed.wait_for(lock, std::chrono::seconds(20),
                                             [&] { return holding.holding; }));
    }
    for (int i = 0; i < 2; ++i) // waiting for the held thread
        answers.push_back(askAtOnce("/"));
    ASSERT_TRUE(activeThreadsBecome([](unsigned active) { return active > 1; }));
    // Each new one reaches another thread at least every other time: all
    // 40 the held one's, once in 2^40.
    for (int i = 0; i < 40; ++i)
        answers.push_back(askAtOnce("/"));
    {
        std::unique_lock lock(holding.mutex);
        EXPECT_TRUE(holding.changed.wait_for(lock, std::chrono::seconds(20),
                                             [&] { return holding.threadsSeen() > 1; }));
        holding.holding = false;
        holding.changed.notify_all();
    }
    for (std::future<Answer> &answer : answers)
        EXPECT_EQ(answer.get().status, 200);
    EXPECT_TRUE(activeThreadsBecome([](unsigned active) { return active == 1; }));
}

// Its threads' sockets share the port among themselves only: another
// listener, with sockets that would share it too, is refused the port as
// any other program is, with one thread or many.
TEST(Listener, RefusesAPortAnotherListenerHolds)
{
    struct Silent : HttpHandler {
        void handle(const HttpRequest &, Respond respond) override { respond(HttpResponse{}); }
        HttpResponse refuse(RequestProblem, std::string_view) override { return {}; }
    } silent;
    ListenerSettings settings = plainSettings();
    settings.threads = 3;
    Listener first(settings, silent);
    tcp::endpoint at = startOnLoopback(first);
    for (unsigned threads : {1u, 3u}) {
        settings.threads = threads;
        Listener second(settings, silent);
        EXPECT_EQ(second.open(at), "adres jest już zajęty przez inny program") << threads;
    }
    EXPECT_EQ(ask(at, http::verb::get, "/").status, 200);
}

// Answers given within a HandoffBatch, as the writer gives a commit's, are
// held while it is open, then each connection gets its own.
TEST(Listener, SendsAnswersGivenInABatchOnceItCloses)
{
    struct Held : HttpHandler {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, Respond>> waiting;
        void handle(const HttpRequest &request, Respond respond) override
        {
            std::lock_guard lock(mutex);
            waiting.emplace_back(std::string(request.target), std::move(respond));
            changed.notify_all();
        }
        HttpResponse refuse(RequestProblem, std::string_view) override { return {}; }
    } held;
    ListenerSettings settings = plainSettings();
    settings.threads = 3;
    Listener listener(settings, held);
    tcp::endpoint at = startOnLoopback(listener);
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(std::launch::async, [&at, i] {
            return ask(at, http::verb::get, "/" + std::to_string(i));
        }));
    std::vector<std::pair<std::string, Respond>> waiting;
    {
        std::unique_lock lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(20),
                                          [&] { return held.waiting.size() == 6; }));
        waiting = std::move(held.waiting);
    }
    std::thread([&] {
        HandoffBatch batch;
        for (auto &[target, respond] : waiting) {
            HttpResponse answer;
            answer.body = "dla " + target;
            respond(std::move(answer));
        }
        EXPECT_TRUE(std::all_of(answers.begin(), answers.end(), [](std::future<Answer> &answer) {
            return answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
        }));
    }).join();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(answers[i].get().body, "dla /" + std::to_string(i));
}

} // namespace
