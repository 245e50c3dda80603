// While a witness's alarm holds the contestants' port, no report, SMS or
// health check gets through to the store, and the published checkpoint
// still does; once not held, everything reaches the port's handler.

#include "server/net/heldreports.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// Answers 200 with what it was asked, so that a test sees it was reached.
class Reached : public HttpHandler
{
public:
    void handle(const HttpRequest &request, Respond respond) override
    {
        HttpResponse response;
        response.body = std::string(request.method) + " " + std::string(request.target);
        respond(std::move(response));
    }
    HttpResponse refuse(RequestProblem, std::string_view) override { return {}; }
};

TEST(HeldReportsTest, holdsWhatWouldStoreOrVouchForTheStoreOnly)
{
    Reached reports;
    std::string reason;
    HeldReports port(reports, [&] { return reason; });
    struct Case {
        const char *method;
        const char *target;
        bool heldWhileAlarmed;
    };
    const Case cases[] = {
        {"POST", "/api/v1/checksum", true}, {"POST", "/api/v1/sms", true},
        {"GET", "/healthz", true},          {"HEAD", "/healthz?x=1", true},
        {"GET", "/checkpoint", false},
    };
    for (bool alarmed : {false, true}) {
        reason = alarmed ? "świadek w1 odmówił" : "";
        for (const Case &c : cases) {
            HttpRequest request;
            request.method = c.method;
            request.target = c.target;
            std::optional<HttpResponse> answer;
            port.handle(request, [&](HttpResponse response) { answer = std::move(response); });
            ASSERT_TRUE(answer);
            bool held = alarmed && c.heldWhileAlarmed;
            EXPECT_EQ(answer->status, held ? 503 : 200) << c.method << " " << c.target;
            if (held)
                EXPECT_EQ(answer->body, heldReply().body);
            else
                EXPECT_EQ(answer->body, std::string(c.method) + " " + c.target);
        }
    }
    EXPECT_EQ(heldReply().body,
              "Serwer wstrzymał przyjmowanie zgłoszeń: świadek dziennika zgłosił niezgodność. "
              "Zgłoszenia nie przyjęto; spróbuj później albo powiadom organizatorów");
}

} // namespace
