// The router both ports route with: a path it does not list is 404 whatever
// the method, a listed one asked with a method it does not take is 405 with
// the methods it does, and each path's body limit; the contestants' port's
// table with and without the webhook; a Reply as the listener sends it.

#include "server/net/http.hpp"
#include "server/net/reporthandler.hpp"
#include "server/net/router.hpp"
#include "server/sms/webhook.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace server;

namespace
{

enum class Page { read, write, hook };

const Router<Page> &pages()
{
    static const Router<Page> router({{"/czytaj", Page::read, "GET, HEAD", {}},
                                      {"/pisz", Page::write, "POST", 4096},
                                      {"/hak", Page::hook, {}, 16384}});
    return router;
}

TEST(Router, FindsThePathThenJudgesTheMethod)
{
    struct Case {
        const char *method;
        const char *path;
        RouteCheck check;
        Page target;
        const char *allow;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"GET", "/czytaj", RouteCheck::found, Page::read, "GET, HEAD"},
             {"HEAD", "/czytaj", RouteCheck::found, Page::read, "GET, HEAD"},
             {"POST", "/czytaj", RouteCheck::wrongMethod, Page::read, "GET, HEAD"},
             {"get", "/czytaj", RouteCheck::wrongMethod, Page::read, "GET, HEAD"}, // as sent
             {"GE", "/czytaj", RouteCheck::wrongMethod, Page::read, "GET, HEAD"},
             {"HEADS", "/czytaj", RouteCheck::wrongMethod, Page::read, "GET, HEAD"},
             {"GET, HEAD", "/czytaj", RouteCheck::wrongMethod, Page::read, "GET, HEAD"},
             {"POST", "/pisz", RouteCheck::found, Page::write, "POST"},
             {"GET", "/pisz", RouteCheck::wrongMethod, Page::write, "POST"},
             {"DELETE", "/hak", RouteCheck::found, Page::hook, ""}, // its handler judges
             {"POST", "/nie-ma", RouteCheck::unknownPath, Page::read, ""},
             {"GET", "/czytaj/", RouteCheck::unknownPath, Page::read, ""},
             {"GET", "/CZYTAJ", RouteCheck::unknownPath, Page::read, ""},
             {"GET", "/czytaj?a=1", RouteCheck::unknownPath, Page::read, ""}, // the whole target
             {"GET", "czytaj", RouteCheck::unknownPath, Page::read, ""},
             {"GET", "", RouteCheck::unknownPath, Page::read, ""},
         }) {
        RouteMatch<Page> match = pages().match(c.method, c.path);
        EXPECT_EQ(match.check, c.check) << c.method << " " << c.path;
        if (c.check != RouteCheck::unknownPath) {
            EXPECT_EQ(match.target, c.target) << c.method << " " << c.path;
        }
        EXPECT_EQ(match.allow, c.allow) << c.method << " " << c.path;
    }
}

TEST(Router, GivesEachPathItsBodyLimit)
{
    EXPECT_EQ(pages().bodyLimit("/pisz", 1024), 4096u);
    EXPECT_EQ(pages().bodyLimit("/hak", 1024), 16384u);
    EXPECT_EQ(pages().bodyLimit("/czytaj", 1024), 1024u);
    EXPECT_EQ(pages().bodyLimit("/nie-ma", 1024), 1024u);
    EXPECT_EQ(pages().bodyLimit("/pisz", 1 << 20), 4096u); // its own, even when smaller
    EXPECT_EQ(pages().largestBodyLimit(1024), 16384u);
    EXPECT_EQ(pages().largestBodyLimit(1 << 20), std::size_t{1} << 20);
    EXPECT_EQ(pages().targetOf("/hak"), Page::hook);
    EXPECT_EQ(pages().targetOf("/hak/"), std::nullopt);
}

// The webhook's path is known only while the webhook is on, and then takes
// every method and a larger body; the report and health paths stay as
// they are.
TEST(Router, TheContestantsPortKnowsTheWebhookOnlyWhenItIsOn)
{
    Router<ReportPath> without = reportRoutes(false);
    Router<ReportPath> with = reportRoutes(true);
    for (const char *method : {"POST", "GET", "PUT"}) {
        RouteMatch<ReportPath> on = with.match(method, smsWebhookPath);
        EXPECT_EQ(on.check, RouteCheck::found) << method;
        EXPECT_EQ(on.target, ReportPath::smsWebhook) << method;
        EXPECT_EQ(without.match(method, smsWebhookPath).check, RouteCheck::unknownPath) << method;
    }
    EXPECT_EQ(with.bodyLimit(smsWebhookPath, 1024), maxWebhookBodySize);
    EXPECT_EQ(without.bodyLimit(smsWebhookPath, 1024), 1024u);
    EXPECT_EQ(with.largestBodyLimit(1024), maxWebhookBodySize);
    EXPECT_EQ(without.largestBodyLimit(1024), 1024u);
    for (const Router<ReportPath> *routes : {&with, &without}) {
        EXPECT_EQ(routes->bodyLimit(checksumPath, 1024), 1024u);
        EXPECT_EQ(routes->match("POST", checksumPath).target, ReportPath::checksum);
        EXPECT_EQ(routes->match("GET", checksumPath).allow, "POST");
        EXPECT_EQ(routes->match("HEAD", healthPath).target, ReportPath::health);
        EXPECT_EQ(routes->match("POST", healthPath).allow, "GET, HEAD");
    }
}

TEST(Router, RepliesGoOutWithTheirHeaders)
{
    Reply wrong = wrongMethodReply("GET, HEAD");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, "Niedozwolona metoda; użyj GET");
    EXPECT_EQ(wrongMethodReply("POST").body, "Niedozwolona metoda; użyj POST");

    using Headers = std::vector<std::pair<std::string, std::string>>;
    HttpResponse response = toResponse(std::move(wrong));
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.body, "Niedozwolona metoda; użyj GET");
    EXPECT_EQ(response.headers, (Headers{{"Allow", "GET, HEAD"}}));
    EXPECT_FALSE(response.close);
    response = toResponse(tooManyRequestsReply(7));
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.headers, (Headers{{"Retry-After", "7"}}));
    EXPECT_EQ(toResponse(Reply{200, "ok", {}, {}}).headers, Headers{});
}

} // namespace
