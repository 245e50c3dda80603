// The contestants' port's decisions: what each request gets, routed and
// decided without a socket.

#include "server/net/http.hpp"
#include "server/net/reporthandler.hpp"

#include <gtest/gtest.h>

using namespace server;

namespace
{

// Runs requests through routing and handleRequest and checks the decision that comes back: store a
// report, check health, or send a ready reply. Routing looks at the method and target alone; the
// content type and form are judged after it. A decision does no storing or checking itself, so the
// replies for those outcomes are built by separate functions, tested here directly with the values
// a caller would pass.
const std::string checksum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits in upper case; a decision must still carry them in lower case.
const std::string upperChecksum =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view form = "application/x-www-form-urlencoded";

// A request that owns its text, for tables of cases.
struct OwnedRequest {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;

    // The result refers to this object's strings, so it must not outlive them.
    Request view() const { return {method, target, contentType, body}; }
};

// What the contestants' port decides for `request`, routed as it routes
// without the webhook.
Decision decide(const Request &request)
{
    // The route carries the outcome for an unknown path or a wrong method too, so handleRequest is
    // called in every case.
    return handleRequest(reportRoutes(false).match(request.method, request.target), request);
}

OwnedRequest post(std::string body, std::string_view contentType = form)
{
    return {"POST", std::string(checksumPath), std::string(contentType), std::move(body)};
}

TEST(HandleRequest, StoresAWellFormedReport)
{
    // The posted request is gone after this statement, so the decision must hold its own copy of
    // the checksum.
    Decision decision = decide(post("sha256=" + checksum).view());
    EXPECT_EQ(decision.action, Action::storeReport);
    EXPECT_EQ(decision.sha256, checksum);
}

TEST(HandleRequest, RefusesEachBadRequestWithItsStatus)
{
    struct Case {
        const char *name;
        OwnedRequest request;
        int status;
        // The methods offered with a 405; empty for the other statuses.
        std::string allow;
    };
    const std::string good = "sha256=" + checksum;
    // Several bad values are still 64 characters long as sent, such as 63 digits and a "g", or 62
    // digits and "%4", so that their length alone does not refuse them. A "+" stands for a space
    // in a form. The NUL is added as a char, since a C string would end at it.
    const Case cases[] = {
        {"other path", {"POST", "/api/v1/checksum/", std::string(form), good}, 404, ""},
        {"path with query", {"POST", "/api/v1/checksum?a=b", std::string(form), good}, 404, ""},
        {"root", {"GET", "/", "", ""}, 404, ""},
        {"GET on the path", {"GET", std::string(checksumPath), "", ""}, 405, "POST"},
        {"lower-case method",
         {"post", std::string(checksumPath), std::string(form), good},
         405,
         "POST"},
        {"POST on health",
         {"POST", std::string(healthPath), std::string(form), good},
         405,
         "GET, HEAD"},
        {"no type", post(good, ""), 415, ""},
        {"JSON", post(good, "application/json"), 415, ""},
        {"form prefix", post(good, "application/x-www-form-urlencodedx"), 415, ""},
        {"multipart", post(good, "multipart/form-data; boundary=x"), 415, ""},
        {"empty body", post(""), 400, ""},
        {"no value", post("sha256"), 400, ""},
        {"second sha256", post(good + "&" + good), 400, ""},
        {"other field first", post("a=b&" + good), 400, ""},
        {"other field after", post(good + "&a"), 400, ""},
        {"63 digits", post(good.substr(0, good.size() - 1)), 400, ""},
        {"65 digits", post(good + "0"), 400, ""},
        {"not hex", post("sha256=" + checksum.substr(1) + "g"), 400, ""},
        {"space in value", post("sha256=+" + checksum.substr(1)), 400, ""},
        {"escape cut short", post("sha256=" + checksum.substr(2) + "%4"), 400, ""},
        {"bad escape", post("sha256=" + checksum.substr(3) + "%zz"), 400, ""},
        {"escaped '='", post("sha256%3D" + checksum), 400, ""},
        {"name with case", post("SHA256=" + checksum), 400, ""},
        {"NUL in value", post(std::string("sha256=") + '\0' + checksum.substr(1)), 400, ""},
    };
    for (const Case &c : cases) {
        Decision decision = decide(c.request.view());
        EXPECT_EQ(decision.action, Action::reply) << c.name;
        EXPECT_EQ(decision.reply.status, c.status) << c.name;
        EXPECT_EQ(decision.reply.allow, c.allow) << c.name;
        EXPECT_FALSE(decision.reply.body.empty()) << c.name;
        // A refusal is a single line of text.
        EXPECT_EQ(decision.reply.body.find('\n'), std::string::npos) << c.name;
    }
}

TEST(HandleRequest, DecodesTheFormBeforeJudgingIt)
{
    std::string escaped;
    // Writes each character as a percent escape: 'A' is 65, so 65 / 16 = 4 and 65 % 16 = 1 give
    // "%41". The first digit is only ever 3 or 4 here, so to_string suffices for it.
    for (char digit : upperChecksum)
        escaped += "%" + std::to_string(digit / 16) + "0123456789ABCDEF"[digit % 16];
    // An escape takes exactly two digits: "%61256" is "a" followed by "256". Empty fields around
    // "&" are skipped, while a second named field is refused, as tested above. The media type
    // matches in any case and may have parameters.
    struct Case {
        std::string body;
        std::string contentType;
    } cases[] = {
        {"sha256=" + upperChecksum, std::string(form)},
        {"sha256=" + escaped, std::string(form)},
        {"%73%68%61256=" + checksum, std::string(form)},
        {"&&sha256=" + checksum + "&", std::string(form)},
        {"sha256=" + checksum, "Application/X-WWW-Form-Urlencoded ; charset=UTF-8"},
    };
    for (const Case &c : cases) {
        Decision decision = decide(post(c.body, c.contentType).view());
        EXPECT_EQ(decision.action, Action::storeReport) << c.body;
        EXPECT_EQ(decision.sha256, checksum) << c.body;
    }
}

TEST(HandleRequest, AsksTheDatabaseForHealth)
{
    // The empty content type does no harm here: it is required only of a posted report.
    EXPECT_EQ(decide({"GET", healthPath, "", ""}).action, Action::checkHealth);
    EXPECT_EQ(decide({"HEAD", healthPath, "", ""}).action, Action::checkHealth);
}

TEST(AcceptedReply, TellsTimeNumberAndLateness)
{
    // 2022-03-27 21:59:58.900 UTC, a deadline at 21:59:59 UTC (23:59:59+02:00).
    const UnixMicros received = 1648418398'900000;
    // In whole seconds, while the time received is in microseconds.
    const std::int64_t deadline = 1648418399;
    Reply onTime = acceptedReply(1234, received, deadline);
    EXPECT_EQ(onTime.status, 200);
    EXPECT_EQ(onTime.body, "Przyjęto 2022-03-27 21:59:58 UTC, zgłoszenie nr 1234");
    // With no deadline set, no report is late.
    EXPECT_EQ(acceptedReply(7, received, std::nullopt).body,
              "Przyjęto 2022-03-27 21:59:58 UTC, zgłoszenie nr 7");
    // Within the deadline's own second it still counts, as the time shown says.
    EXPECT_EQ(acceptedReply(8, received + 1'099'999, deadline).body,
              "Przyjęto 2022-03-27 21:59:59 UTC, zgłoszenie nr 8");
    // One microsecond more than above makes it 1648418400.000000, the first second past the
    // deadline 1648418399.
    EXPECT_EQ(acceptedReply(9, received + 1'100'000, deadline).body,
              "Przyjęto 2022-03-27 22:00:00 UTC (po terminie), zgłoszenie nr 9");
    // A signed report's receipt is the second line; the first stays as it was.
    EXPECT_EQ(acceptedReply(10, received + 1'100'000, deadline, "AEAQAMBZ-TWBHTLWX").body,
              "Przyjęto 2022-03-27 22:00:00 UTC (po terminie), zgłoszenie nr 10\n"
              "Potwierdzenie: AEAQAMBZ-TWBHTLWX");
}

TEST(Replies, CarryTheirStatusAndHeaders)
{
    Reply limited = tooManyRequestsReply(12);
    // The wait is given twice, as a number for the header and in the text for a person.
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.retryAfter, 12);
    EXPECT_NE(limited.body.find("12 s"), std::string::npos);
    EXPECT_EQ(storageFailedReply().status, 503);
    // These turn the answer to a health check into a reply: true when the store can be written to.
    EXPECT_EQ(healthReply(true).status, 200);
    EXPECT_EQ(healthReply(false).status, 503);
    EXPECT_EQ(bodyTooLargeReply().status, 413);
    EXPECT_EQ(headersTooLargeReply().status, 431);
    EXPECT_EQ(badRequestReply().status, 400);
}

} // namespace
