// The status listener's pure parts: who may see it, which requests it
// answers, what the page calls a problem and how it shows outside text, the
// certificate's words for the log, the counters' recent figures, and the
// database figures read from a real SQLite file.

#include "server/metrics/metrics.hpp"
#include "server/status/access.hpp"
#include "server/status/figurescache.hpp"
#include "server/status/format.hpp"
#include "server/status/page.hpp"
#include "server/status/problems.hpp"
#include "server/status/statushandler.hpp"
#include "server/store/storage.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>

using namespace server;
namespace net = boost::asio;

namespace
{

// The two units differ: day counts seconds, for certificate and deadline times, while second
// counts microseconds, for everything compared with now. Adding one to a value of the other kind
// is wrong by a factor of a million, so now is divided by 1'000'000 first wherever a time in
// seconds is needed.
constexpr std::int64_t day = 86'400;
constexpr std::int64_t second = 1'000'000;
constexpr UnixMicros now = 1'700'000'000'000'000; // 2023-11-14 22:13:20 UTC

TEST(AddressRanges, ReadCidrListsAndMatchAddresses)
{
    struct Case {
        const char *ranges;
        const char *address;
        bool within;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"127.0.0.2/32", "127.0.0.2", true},
             {"127.0.0.2/32", "127.0.0.1", false},
             {"127.0.0.2", "127.0.0.2", true},
             {"192.0.2.77/24", "192.0.2.1", true}, // host bits are ignored
             {"192.0.2.0/24", "192.0.3.1", false},
             {"10.0.0.0/8,192.0.2.0/28", "192.0.2.15", true},
             {"10.0.0.0/8,192.0.2.0/28", "192.0.2.16", false},
             {"0.0.0.0/0", "203.0.113.9", true},
             {"0.0.0.0/0", "2001:db8::1", false}, // families never mix
             {"2001:db8::/32", "2001:db8:ffff::1", true},
             {"2001:db8::/33", "2001:db8:8000::1", false},
             {"::ffff:192.0.2.0/120", "192.0.2.5", true}, // mapped read as IPv4
             {"192.0.2.0/24", "::ffff:192.0.2.5", true},
         }) {
        std::optional<std::vector<AddressRange>> ranges = parseAddressRanges(c.ranges);
        // Parsing gives no value for a list it can't read, so the test stops here before the next
        // line dereferences it.
        ASSERT_TRUE(ranges) << c.ranges;
        EXPECT_EQ(isWithin(net::ip::make_address(c.address), *ranges), c.within)
            << c.ranges << " " << c.address;
    }
    for (const char *bad : {"", ",", "10.0.0.0/33", "::1/129", "zglos", "10.0.0.0/", "10.0.0.1/8x",
                            "10.0.0.0/-1", "127.0.0.1,,::1", "[::1]/128"})
        EXPECT_FALSE(parseAddressRanges(bad)) << bad;
}

TEST(AddressRanges, LoopbackIsTheDefault)
{
    std::vector<AddressRange> loopback = loopbackRanges();
    for (const char *address : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(isWithin(net::ip::make_address(address), loopback)) << address;
    for (const char *address : {"10.0.0.1", "::2", "128.0.0.1"})
        EXPECT_FALSE(isWithin(net::ip::make_address(address), loopback)) << address;
}

// The order of the checks shows in the rows. An address that isn't allowed gets 403 for a known
// and an unknown path alike, so the answer doesn't tell which paths exist. Only then do the path,
// with its query left out, and the method count.
TEST(RouteStatusRequest, AnswersPageAndMetricsToAllowedGetsOnly)
{
    struct Case {
        const char *method;
        const char *target;
        bool allowed;
        StatusContent content;
        int status;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"GET", "/", true, StatusContent::page, 200},
             {"HEAD", "/", true, StatusContent::page, 200},
             {"GET", "/?odswiez=1", true, StatusContent::page, 200},
             {"GET", "/metrics", true, StatusContent::metrics, 200},
             {"GET", "/metrics", false, StatusContent::none, 403},
             {"GET", "/", false, StatusContent::none, 403},
             {"GET", "/nie-ma", false, StatusContent::none, 403}, // nothing told to outsiders
             {"GET", "/favicon.ico", true, StatusContent::none, 404},
             {"GET", "/api/v1/checksum", true, StatusContent::none, 404},
             {"POST", "/metrics", true, StatusContent::none, 405},
         }) {
        StatusRoute route = routeStatusRequest(c.method, c.target, c.allowed);
        EXPECT_EQ(route.content, c.content) << c.method << " " << c.target;
        EXPECT_EQ(route.status, c.status) << c.method << " " << c.target;
        // The list of accepted methods goes with a 405, as HTTP requires; for other statuses the
        // field isn't checked.
        if (c.status == 405) {
            EXPECT_EQ(route.allow, "GET, HEAD");
        }
    }
}

// The Host header is compared as a whole name, without its port, its case or a closing dot, so a
// known name used as the beginning of a longer one is refused. Loopback names and addresses pass
// whichever local address the connection came in on. Another IP address passes only when it equals
// that local address, with a mapped one read as IPv4.
TEST(StatusHost, AnswersOnlyTheNamesItIsReachedBy)
{
    // The configured name is accepted in addition to the loopback names and the local address; it
    // doesn't replace them.
    const std::vector<std::string> names = {"stan.example.org"};
    struct Case {
        const char *host;
        const char *local;
        bool answered;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"127.0.0.1:9180", "127.0.0.1", true},
             {"127.0.0.1", "127.0.0.1", true},
             {"localhost:9180", "127.0.0.1", true},
             {"LocalHost.:8080", "127.0.0.1", true}, // an ssh tunnel's own port
             {"[::1]:8080", "127.0.0.1", true},      // the tunnel's end on the laptop
             {"127.0.0.2:9180", "::1", true},
             {"192.0.2.10:9180", "192.0.2.10", true}, // the address it was reached on
             {"192.0.2.10:9180", "::ffff:192.0.2.10", true},
             {"[2001:db8::5]:9180", "2001:db8::5", true},
             {"stan.example.org:9180", "192.0.2.10", true},
             {"STAN.example.org", "192.0.2.10", true},
             {"192.0.2.11:9180", "192.0.2.10", false},  // another machine's address
             {"evil.example:9180", "127.0.0.1", false}, // rebound to 127.0.0.1
             {"localhost.evil.example", "127.0.0.1", false},
             {"stan.example.org.evil.example", "127.0.0.1", false},
             {"", "127.0.0.1", false},
             {"::1", "::1", false}, // unbracketed: a name "" with a port
         }) {
        EXPECT_EQ(isStatusHost(c.host, net::ip::make_address(c.local), names), c.answered)
            << c.host << " on " << c.local;
    }
}

// The starting point of the page tests: a view in which nothing is wrong, so that a test changes
// one thing and can put the outcome down to that change. A new kind of problem must find this view
// healthy too, or the cases that expect none will fail.
StatusView healthyView()
{
    StatusView view;
    view.now = now;
    // Ten minutes ahead is within the hour in which the phone is watched, so the webhook cases
    // need only set the calls. At the offset of 7200 seconds now, 22:13:20 UTC, reads 00:13:20 on
    // the 15th, and the expected texts are written in that time.
    view.deadline = ZonedTime{now / 1'000'000 + 600, 7200};
    view.version = "1.0.0";
    view.maxConnections = 1000;
    view.recent.lastWrite = {true, true, now - 1'000'000, {}};
    // Sixty days is well above the 14 from which a certificate is no longer reported as a problem.
    view.recent.certificateExpiry = now / 1'000'000 + 60 * day;
    view.disk.freeBytes = 40ull << 30;
    view.disk.sizeBytes = 100ull << 30;
    view.database.perMinute.assign(chartMinutes, 0);
    // The chart ends with the minute under way. Now falls in minute 28,333,333 since the epoch,
    // and with 120 minutes in the chart the first is 119 earlier, 28,333,214. The last index,
    // chartMinutes - 1, is therefore 00:13 in the page's time.
    view.database.firstMinute = now / 60'000'000 - (chartMinutes - 1);
    return view;
}

// Each case is checked twice: against the exact list of problems, and against the page's headline,
// which must agree with that list. The cases come in pairs around a limit, such as 13 and 14 days
// or 10 and 9 minutes, so moving a limit breaks one of the two.
TEST(StatusProblems, NameWhatIsWrongInWords)
{
    EXPECT_EQ(statusProblems(healthyView()), std::vector<std::string>{});
    struct Case {
        const char *what;
        // A plain function pointer is enough, because the lambdas in the table capture nothing;
        // they can still use now, day and second, which are constants of the namespace.
        void (*change)(StatusView &);
        const char *problem; // empty: none expected
    };
    for (const Case &c : std::initializer_list<Case>{
             {"write failed",
              [](StatusView &v) {
                  v.recent.lastWrite = {true, false, now, "brak miejsca na dysku"};
              },
              "Baza nie przyjmuje zgłoszeń: brak miejsca na dysku."},
             {"no write yet", [](StatusView &v) { v.recent.lastWrite = {}; }, ""},
             {"under 512 MiB free", [](StatusView &v) { v.disk.freeBytes = 500ull << 20; },
              "Dysk z bazą jest prawie pełny: wolne 500,0 MiB z 100,0 GiB (0,5 %)."},
             {"under 5 % free",
              [](StatusView &v) {
                  // 4 GiB is far above the 512 MiB limit, so only the share can raise this
                  // problem: 4 of 100 GiB is 4 %, under the 5 % limit.
                  v.disk.freeBytes = 4ull << 30;
                  v.disk.sizeBytes = 100ull << 30;
              },
              "Dysk z bazą jest prawie pełny: wolne 4,0 GiB z 100,0 GiB (4,0 %)."},
             {"13 days left",
              [](StatusView &v) { v.recent.certificateExpiry = now / 1'000'000 + 13 * day + 5; },
              "Certyfikat wygasa za 13 dni (2023-11-28 00:13:25 UTC+02:00): odnów go."},
             {"14 days left",
              [](StatusView &v) { v.recent.certificateExpiry = now / 1'000'000 + 14 * day; }, ""},
             {"expired", [](StatusView &v) { v.recent.certificateExpiry = now / 1'000'000 - 1; },
              "Certyfikat wygasł 2023-11-15 00:13:19 UTC+02:00: odnów go."},
             {"no TLS",
              [](StatusView &v) {
                  v.tls = false;
                  // Without TLS there is no certificate, and a missing expiry must not be taken
                  // for an expired one.
                  v.recent.certificateExpiry.reset();
              },
              ""},
             {"503s", [](StatusView &v) { v.recent.unavailableRecently = 3; },
              "W ostatnich 5 minutach serwer 3 razy odpowiedział 503: zgłoszenia nie zostały "
              "zapisane."},
             // The deadline is 10 minutes ahead: within the hour the phone is watched.
             {"phone silent for 10 minutes",
              [](StatusView &v) {
                  // The first time is the server's start and the second the phone's last call. A
                  // silence of exactly 600 seconds already counts, while the 540 of the next case
                  // don't.
                  v.webhook = WebhookView{now - 3600 * second, now - 600 * second};
              },
              "Telefon przekazujący SMS milczy od 10 min przed terminem: sprawdź, czy jest "
              "włączony, naładowany i ma sieć; SMS-y mogą w nim czekać."},
             {"phone called 9 minutes ago",
              [](StatusView &v) {
                  v.webhook = WebhookView{now - 3600 * second, now - 540 * second};
              },
              ""},
             {"phone silent since the start 11 minutes ago",
              [](StatusView &v) {
                  // With no call yet the silence is measured from the server's start, here 660
                  // seconds or 11 minutes. A phone that never called would otherwise go unnoticed.
                  v.webhook = WebhookView{now - 660 * second, std::nullopt};
              },
              "Telefon przekazujący SMS milczy od 11 min przed terminem: sprawdź, czy jest "
              "włączony, naładowany i ma sieć; SMS-y mogą w nim czekać."},
             {"phone silent, deadline two hours ahead",
              [](StatusView &v) {
                  v.webhook = WebhookView{now - 3600 * second, now - 3000 * second};
                  // The 50 minutes of silence would be a problem shortly before the deadline. Two
                  // hours ahead is outside the watched hour, so nothing is said.
                  v.deadline = ZonedTime{now / 1'000'000 + 7200, 7200};
              },
              ""},
             {"phone silent, deadline passed",
              [](StatusView &v) {
                  v.webhook = WebhookView{now - 3600 * second, now - 3000 * second};
                  // One minute past the deadline the watch is over, however long the silence.
                  v.deadline = ZonedTime{now / 1'000'000 - 60, 7200};
              },
              ""},
             {"a witness down",
              [](StatusView &v) {
                  // The fields are given by position: name, address, size and time of the last
                  // cosignature, the last error with its time, and the alarm's text. Only w2 has
                  // an error, so w1 must not appear among the problems.
                  v.witnesses = {{"w1", "https://w1.example.edu", 7, 1700000000, {}, 0, {}},
                                 {"w2",
                                  "https://w2.example.org",
                                  0,
                                  0,
                                  "świadek nie odpowiedział (połączenie): upłynął czas",
                                  now / 1'000'000,
                                  {}}};
              },
              "Świadek w2 nie kontrasygnuje: świadek nie odpowiedział (połączenie): upłynął "
              "czas. Zgłoszenia są przyjmowane, serwer ponawia próby; sprawdź z jego "
              "operatorem, czy działa."},
             {"a witness saw another history",
              [](StatusView &v) {
                  // This witness has both an error and an alarm, yet one problem is expected: the
                  // alarm takes the place of the milder message about a missing cosignature.
                  v.witnesses = {{"w1", "https://w1.example.edu", 0, 0, "422", now / 1'000'000,
                                  "świadek w1 odmówił punktu kontrolnego o rozmiarze 9: 422"}};
              },
              "Alarm: świadek w1 odmówił punktu kontrolnego o rozmiarze 9: 422. Zgłoszenia nie "
              "są przyjmowane (503). Sprawdź, czy działa tylko jeden serwer z tym kluczem i czy "
              "baza nie jest starszą kopią; potem uruchom serve ponownie."},
             {"witnesses that cosign",
              [](StatusView &v) {
                  v.witnesses = {{"w1", "https://w1.example.edu", 7, 1700000000, {}, 0, {}}};
              },
              ""},
             {"phone silent, no deadline",
              [](StatusView &v) {
                  v.webhook = WebhookView{now - 3600 * second, now - 3000 * second};
                  // Without a deadline there is no hour to watch, so the same 50 minutes of
                  // silence raise nothing.
                  v.deadline.reset();
              },
              ""},
         }) {
        // Each case gets a fresh view, so a change made by one can't leak into the next.
        StatusView view = healthyView();
        c.change(view);
        std::vector<std::string> expected;
        // This looks at the text's first character, which is the terminating zero when no problem
        // is expected; the expected list then stays empty.
        if (*c.problem)
            expected.push_back(c.problem);
        // The whole list is compared, so a second problem raised by the same change fails as well
        // as a missing one.
        EXPECT_EQ(statusProblems(view), expected) << c.what;
        std::string page = renderStatusPage(view);
        EXPECT_NE(page.find(*c.problem ? "Uwaga: coś jest nie tak" : "Wszystko w porządku"),
                  std::string::npos)
            << c.what;
    }
}

TEST(StatusPage, ShowsOutsideTextAsTextAndLoadsNothing)
{
    StatusView view = healthyView();
    view.database.total = 2;
    // The fourth field is what a client or sender can influence, and the rows put markup, a
    // right-to-left override, a right-to-left mark and a terminal escape there. The literals are
    // split after the byte escapes because a hex escape takes in every hex digit that follows, and
    // the digits of the number would become part of it.
    view.database.last = {
        {2, now, "0123456789ab", "<script>alert('x')</script>", "https"},
        {1, now, "ba9876543210", "192.0.2.1", "https"},
        {0, now, "ba9876543210",
         "+48\xE2\x80\xAE"
         "1234\xE2\x80\x8F\x1B[2J",
         "https"},
    };
    // An error's text reaches the page by another way, through the sentence about the problem, so
    // it needs its own check for escaping.
    view.recent.lastWrite = {true, false, now, "<b>dysk</b>"};
    std::string page = renderStatusPage(view);
    // These two searches cover the whole page, so the page's own markup may not use a script or a
    // bold tag either.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;dysk&lt;/b&gt;"), std::string::npos);
    // An override would show "+484321"; a mark or an escape is shown, not obeyed.
    EXPECT_NE(page.find("+48\xEF\xBF\xBD"
                        "1234\xEF\xBF\xBD\xEF\xBF\xBD[2J"),
              std::string::npos);
    // Each of these strings would make the browser fetch something or lead to another site. The
    // page must carry its styles and its chart itself.
    for (const char *external : {"src=", "href=\"http", "@import", "url("})
        EXPECT_EQ(page.find(external), std::string::npos) << external;
    // The page renews itself through this tag every 5 seconds, which needs no script.
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_NE(page.find("<line id=\"deadline\""), std::string::npos); // ten minutes ahead
}

// An SMS sender is shown by its last 3 characters alone, still as text:
// what is left of markup or an override is escaped or replaced.
TEST(StatusPage, MasksSmsSendersToTheirLast3Characters)
{
    // The masked and the shown text are kept apart because there are two steps: the sender is cut
    // first, and the rest is escaped only when the page is written. In the last but one row the
    // override is still there after the cut and becomes U+FFFD in the page. Escaping first would
    // let the cut fall inside an entity such as &gt; and count its letters.
    struct Case {
        const char *sender;
        const char *masked;
        const char *shown; // in the page's row
    };
    for (const Case &c : std::initializer_list<Case>{
             {"+48600100200", "…200", "SMS …200"},
             {"600100200", "…200", "SMS …200"},
             {"Orange", "…nge", "SMS …nge"},
             {"+48 600 żółw", "…ółw", "SMS …ółw"},
             {"<i>Ala</i><b>", "…<b>", "SMS …&lt;b&gt;"},
             {"+48600100\xE2\x80\xAE"
              "21",
              "…\xE2\x80\xAE"
              "21",
              "SMS …\xEF\xBF\xBD"
              "21"},
             {"12", "…12", "SMS …12"},
         }) {
        // The cut counts characters, not bytes: from "żółw" it keeps "ółw", which takes five bytes
        // in UTF-8. A sender shorter than three characters is kept whole behind the ellipsis.
        EXPECT_EQ(maskedSender(c.sender), c.masked) << c.sender;
        StatusView view = healthyView();
        view.database.total = 1;
        // The channel "sms" is what has the address masked; the https rows of the test above
        // appear with theirs in full.
        view.database.last = {{1, now, "0123456789ab", c.sender, "sms"}};
        std::string page = renderStatusPage(view);
        EXPECT_NE(page.find(std::string("<td>") + c.shown + "</td>"), std::string::npos)
            << c.sender;
        std::string sender = c.sender;
        // Without this condition the subtraction would wrap round for "12", whose size is 2, and a
        // sender of exactly 3 bytes would leave an empty text, which is found in any page. The cut
        // here is in bytes, so it needn't fall where the mask's does; it only makes sure that the
        // beginning isn't shown.
        if (sender.size() > 3) {
            EXPECT_EQ(page.find(sender.substr(0, sender.size() - 3)), std::string::npos)
                << c.sender;
        }
    }
}

// SMS reports are their own series in the chart: the part of each minute's
// bar they make up, in their own colour, told in its title.
TEST(StatusPage, DrawsSmsReportsAsTheirOwnSeries)
{
    StatusView view = healthyView();
    view.database.perMinute[chartMinutes - 1] = 4;
    view.database.perMinute[chartMinutes - 3] = 2;
    // The healthy view leaves this series empty, so it must be given its full length before an
    // element is set.
    view.database.smsPerMinute.assign(chartMinutes, 0);
    view.database.smsPerMinute[chartMinutes - 1] = 1;
    std::string page = renderStatusPage(view);
    // 00:13 in the page's zone is the minute under way; 00:11 had no SMS.
    EXPECT_NE(page.find("<title>00:13: 4</title>"), std::string::npos);
    EXPECT_NE(page.find("<title>00:13: SMS 1</title>"), std::string::npos);
    EXPECT_NE(page.find("<title>00:11: 2</title>"), std::string::npos);
    // A minute with reports but no SMS gets no SMS title at all, not one that says 0.
    EXPECT_EQ(page.find("00:11: SMS"), std::string::npos);
    std::size_t smsBars = 0;
    // Each search starts one character after the last match, so every bar is met once and the loop
    // ends when none is left.
    for (std::size_t at = page.find("class=\"sms\""); at != std::string::npos;
         at = page.find("class=\"sms\"", at + 1))
        ++smsBars;
    EXPECT_EQ(smsBars, 1u);
    // Its height is a quarter of the minute's bar, which reaches the top,
    // and it stands at the bar's foot.
    std::size_t bar = page.find("class=\"sms\"");
    // The text is cut from the class attribute to the end of the tag, so y and height must be
    // written after the class to be found. The expected numbers add up to the chart's foot at 190:
    // the full bar is 176 high, a quarter of it is 44, and 190 - 44 = 146.
    std::string rect = page.substr(bar, page.find('>', bar) - bar);
    EXPECT_NE(rect.find("y=\"146.0\""), std::string::npos) << rect;
    EXPECT_NE(rect.find("height=\"44.0\""), std::string::npos) << rect;
}

// With the webhook on, the page tells how long ago the phone last called.
TEST(StatusPage, ShowsTheTimeSinceThePhonesLastCall)
{
    StatusView view = healthyView();
    EXPECT_EQ(renderStatusPage(view).find("id=\"phone\""), std::string::npos);
    // 125 seconds are told as 2 minutes, rounded down, while the time in brackets keeps the
    // seconds: 00:13:20 less 2:05 is 00:11:15.
    view.webhook = WebhookView{now - 3 * 3600 * second, now - 125 * second};
    EXPECT_NE(renderStatusPage(view).find("ostatnie wywołanie 2 min temu (00:11:15)"),
              std::string::npos);
    // Before the first call the page counts from the server's start, in hours and minutes once it
    // is over an hour.
    view.webhook = WebhookView{now - (3 * 3600 + 5 * 60) * second, std::nullopt};
    EXPECT_NE(renderStatusPage(view).find(
                  "jeszcze żadnego wywołania od startu serwera (3 h 05 min temu)"),
              std::string::npos);
}

TEST(StatusPage, ShowsTheDeadlinesCheckpointWholeToPublish)
{
    StatusView view = healthyView();
    // With no checkpoint in the view the whole section is left out.
    EXPECT_EQ(renderStatusPage(view).find("id=\"checkpoint\""), std::string::npos);
    // The block as copied from the page must be the block signed: its line
    // feeds kept, nothing else added inside.
    view.checkpoint = "-----POCZATEK PUNKTU KONTROLNEGO ZGLOS-----\n"
                      "zglos-punkt-kontrolny-1\n"
                      "podpis: uFo9qFVnGKcSwyYXD1HPPn4tWGgi41m1GHnJt8O4eA0+\n"
                      "-----KONIEC PUNKTU KONTROLNEGO ZGLOS-----\n";
    view.checkpointPath = "/var/lib/zglos-serwer/zgloszenia.db.punkt-kontrolny.txt";
    std::string page = renderStatusPage(view);
    // The tags must stand directly against the text, because a space or line feed between them
    // would be copied along with the block.
    EXPECT_NE(page.find("<pre>" + view.checkpoint + "</pre>"), std::string::npos);
    EXPECT_NE(page.find("opublikuj go teraz"), std::string::npos);
    EXPECT_NE(page.find("<code>" + view.checkpointPath + "</code>"), std::string::npos);
    // Above the counts, where it is seen first.
    EXPECT_LT(page.find("id=\"checkpoint\""), page.find("<h2>Zgłoszenia</h2>"));
}

TEST(StatusPage, ShowsEachWitnessAndMarksTheOneInAlarm)
{
    StatusView view = healthyView();
    EXPECT_EQ(renderStatusPage(view).find("id=\"witnesses\""), std::string::npos);
    // The first witness cosigned size 12 ninety seconds ago. The second never did, which the zeros
    // say, and has markup in both its name and its alarm, since both are written into the row.
    view.witnesses = {{"w1", "https://w1.example.edu/tlog", 12, now / 1'000'000 - 90, {}, 0, {}},
                      {"w<2>", "https://w2.example.org", 0, 0, {}, 0, "widział <inną> historię"}};
    std::string page = renderStatusPage(view);
    std::size_t table = page.find("<table id=\"witnesses\">");
    // Cutting the text below starts at this position, and a start past the end of the string would
    // throw, so the test stops here when the table is missing.
    ASSERT_NE(table, std::string::npos);
    // The search is limited to this table, so a match elsewhere in the page, such as in the
    // sentence about the alarm, can't stand in for a missing row.
    std::string rows = page.substr(table, page.find("</table>", table) - table);
    EXPECT_NE(rows.find("<tr><td>w1<br><span class=\"note\">https://w1.example.edu/tlog</span>"
                        "</td><td class=\"n\">12</td>"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find("<tr class=\"alarm\"><td>w&lt;2&gt;"), std::string::npos) << rows;
    // A time of zero means that there has been no cosignature yet and is told in words, not as a
    // date in 1970.
    EXPECT_NE(rows.find("jeszcze nic od startu serwera"), std::string::npos) << rows;
    EXPECT_NE(rows.find("<strong>ALARM:</strong> widział &lt;inną&gt; historię"), std::string::npos)
        << rows;
}

// Polish has three forms: one for 1, one for numbers ending in 2 to 4, and one for the rest, to
// which 12 to 14 belong as well. So 22 and 1024 take "zapisy" but 12 takes "zapisów". For the word
// "raz" only 1 differs, which is why 3, 5, 12 and 25 all give "razy".
TEST(StatusPage, CountsTakeTheNounsForm)
{
    struct Case {
        std::size_t commits;
        std::int64_t unavailable;
        const char *commitsNote;
        const char *problem;
    };
    for (const Case &c : std::initializer_list<Case>{
             {1, 1, "(ostatni 1 zapis)", "serwer 1 raz odpowiedział 503"},
             {3, 3, "(ostatnie 3 zapisy)", "serwer 3 razy odpowiedział 503"},
             {12, 12, "(ostatnich 12 zapisów)", "serwer 12 razy odpowiedział 503"},
             {22, 5, "(ostatnie 22 zapisy)", "serwer 5 razy odpowiedział 503"},
             {1024, 25, "(ostatnie 1024 zapisy)", "serwer 25 razy odpowiedział 503"},
         }) {
        StatusView view = healthyView();
        view.recent.commitsSampled = c.commits;
        view.recent.unavailableRecently = c.unavailable;
        std::string page = renderStatusPage(view);
        EXPECT_NE(page.find(std::string("<span class=\"note\">") + c.commitsNote + "</span>"),
                  std::string::npos)
            << c.commits;
        EXPECT_NE(page.find(c.problem), std::string::npos) << c.unavailable;
    }
}

// The expiry is passed in seconds and now in microseconds. Days are rounded down, below zero too:
// one second short of 14 days gives 13, and one second past the expiry gives -1. Rounding towards
// zero would give 0 there, as for a certificate that still has hours left.
TEST(CertificateWords, TellDaysLeftAndWarnUnderTwoWeeks)
{
    std::int64_t seconds = now / 1'000'000;
    EXPECT_EQ(daysLeft(seconds + 14 * day, now), 14);
    EXPECT_EQ(daysLeft(seconds + 14 * day - 1, now), 13);
    EXPECT_EQ(daysLeft(seconds - 1, now), -1);
    // Twenty days is not yet a reason to warn, so the log gets the one line with the date.
    EXPECT_EQ(
        certificateLogLines(seconds + 20 * day, now),
        std::vector<std::string>{"certyfikat ważny do 2023-12-04 22:13:20 UTC, jeszcze 20 dni"});
    // A day and a minute left count as 1 day, which takes the singular form in both lines, and the
    // warning comes after the plain statement.
    EXPECT_EQ(certificateLogLines(seconds + day + 60, now),
              (std::vector<std::string>{
                  "certyfikat ważny do 2023-11-15 22:14:20 UTC, jeszcze 1 dzień",
                  "uwaga: certyfikat wygasa za 1 dzień (2023-11-15 22:14:20 UTC); odnów go"}));
    EXPECT_EQ(certificateLogLines(seconds - 60, now),
              (std::vector<std::string>{
                  "certyfikat wygasł 2023-11-14 22:12:20 UTC",
                  "uwaga: certyfikat wygasł: klienci odrzucą połączenie; odnów go"}));
}

// The same calls feed two kinds of figures: counters that only grow, read through the exposition,
// and recent ones for the page, which depend on the moment asked about. Stored counts start from
// what the database already holds, here 7 on time and 2 late, so a restart doesn't set them back
// to zero.
TEST(Metrics, KeepRecentFiguresBesideTheCounters)
{
    Metrics metrics(now, std::nullopt, 100);
    metrics.startStoredCounts(7, 2);
    // This gives commit times of 0.001 to 0.100 seconds, one of each, with one report on time in
    // each batch.
    for (int i = 1; i <= 100; ++i)
        metrics.recordCommit({1, 0, i / 1000.0, {}}, now);
    metrics.recordCommit({3, 1, 0.5, {}}, now);
    metrics.countAnswer(503, 0.01, now - 4 * 60'000'000);
    metrics.countAnswer(503, 0.01, now);
    // This answer is recorded after newer ones although it is older. It must not raise or disturb
    // the recent count, but the counter in the exposition still includes it.
    metrics.countAnswer(503, 0.01, now - 6 * 60'000'000); // out of the window
    metrics.countAnswer(200, 0.01, now);

    RecentFigures recent = metrics.recent(now);
    EXPECT_EQ(recent.storedOnTime, 7 + 100 + 2);
    EXPECT_EQ(recent.storedLate, 2 + 1);
    EXPECT_EQ(recent.commitsSampled, 101u);
    // With the 0.5 added there are 101 times. The middle one in order is the 51st, 0.051, and the
    // 99th percentile falls on the 100th, 0.100, so the single slow commit doesn't show in it.
    EXPECT_DOUBLE_EQ(recent.commitP50Seconds, 0.051);
    EXPECT_DOUBLE_EQ(recent.commitP99Seconds, 0.100);
    EXPECT_EQ(recent.unavailableRecently, 2);
    EXPECT_TRUE(recent.lastWrite.known && recent.lastWrite.writable);

    // The last field is the error: the two reports of this batch must not be added, and the
    // database counts as not writable from here on.
    metrics.recordCommit({2, 0, 0.1, "brak miejsca na dysku"}, now);
    // The figures are a copy from the moment of asking, so they are taken again after the failure.
    recent = metrics.recent(now);
    EXPECT_EQ(recent.storedOnTime, 109); // a failed batch stores nothing
    EXPECT_FALSE(recent.lastWrite.writable);
    EXPECT_EQ(recent.lastWrite.error, "brak miejsca na dysku");

    std::string text = metrics.exposition({});
    // The late reports are the 2 from the start and the 1 from the batch of four.
    EXPECT_NE(text.find("zglos_reports_stored_total{timing=\"late\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("zglos_http_requests_total{code=\"503\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("zglos_commit_failures_total 1\n"), std::string::npos);
    EXPECT_NE(text.find("zglos_database_writable 0\n"), std::string::npos);
    // What isn't configured is left out, not given as 0: a deadline or an expiry of 0 would read
    // as a moment in 1970 and could set off an alert.
    EXPECT_EQ(text.find("zglos_deadline_timestamp_seconds"), std::string::npos);
    EXPECT_EQ(text.find("zglos_tls_certificate_expiry"), std::string::npos);
    EXPECT_EQ(text.find("zglos_witness_"), std::string::npos);

    ScrapeFacts withWitnesses;
    // The three stand for the three states: cosigning, failing with an error only, and in alarm.
    // The second shows that an error by itself doesn't raise the alarm.
    withWitnesses.witnesses = {{"w1", "https://w1", 12, 1700000000, {}, 0, {}},
                               {"w2", "https://w2", 0, 0, "upłynął czas", 1700000001, {}},
                               {"w3", "https://w3", 0, 0, "422", 1700000002, "inna historia"}};
    text = metrics.exposition(withWitnesses);
    for (const char *sample : {
             "zglos_witness_cosigned_size{witness=\"w1\"} 12\n",
             "zglos_witness_cosigned_timestamp_seconds{witness=\"w1\"} 1700000000\n",
             "zglos_witness_failing{witness=\"w1\"} 0\n",
             "zglos_witness_failing{witness=\"w2\"} 1\n",
             "zglos_witness_alarm{witness=\"w2\"} 0\n",
             "zglos_witness_alarm{witness=\"w3\"} 1\n",
         })
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
    // As Prometheus' own linter reads it.
    TempFolder folder{"zglos-metrics"};
    std::string path = (folder.path() / "metrics.txt").string();
    // The stream is a temporary, so it is closed and its content written out at the end of this
    // statement, before the command below reads the file.
    std::ofstream(path) << text;
    // This needs promtool on the path of the machine running the tests; the shell's own failure to
    // find it gives a non-zero result as well.
    EXPECT_EQ(std::system(("promtool check metrics < '" + path + "'").c_str()), 0) << text;
}

// Works on the store directly, without the cache: a writable database in a folder of its own, new
// for each test.
class DatabaseFiguresTest : public testing::Test
{
protected:
    void SetUp() override
    {
        OpenedStore opened =
            ReportStore::open((folder_.path() / "z.sqlite").string(), OpenMode::readWrite);
        // Opening gives either a store or an error text, so the error is printed when there is no
        // store to go on with.
        ASSERT_TRUE(opened.store) << opened.error;
        store_ = std::move(opened.store);
    }

    void store(UnixMicros received, const char *address = "192.0.2.1")
    {
        std::string sha(64, 'a');
        std::string number = std::to_string(++stored_);
        // The running number overwrites the end of the 64 letters, so each checksum is different,
        // while its first 12 characters, the part the page shows, stay the same. The 26th report
        // ends in "26" after 62 letters.
        sha.replace(64 - number.size(), number.size(), number);
        NewReport report{sha, received, address, Channel::https};
        ASSERT_EQ(store_->appendReports(std::span(&report, 1)).error, "");
    }

    TempFolder folder_{"zglos-status"}; // declared first: removed once the database is closed
    std::optional<ReportStore> store_;
    int stored_ = 0;
};

TEST_F(DatabaseFiguresTest, CountLateToTheSecondAndChartWholeMinutes)
{
    // The deadline is at 22:11:20 UTC, and its second still belongs to it: late begins at
    // 22:11:21.
    std::int64_t deadline = now / 1'000'000 - 120;
    // Integer division drops the seconds, which leaves the start of the minute under way,
    // 22:13:00.
    UnixMicros currentMinute = now / 60'000'000 * 60'000'000;
    store(now - 3 * 3600'000'000);        // before the chart
    store(firstLateMicros(deadline) - 1); // the deadline's own second
    store(firstLateMicros(deadline));     // late
    store(currentMinute - 1);             // the minute before this one
    for (int i = 0; i < 22; ++i)
        store(now - 30'000'000 + i); // within the last minute

    FigureTally tally = emptyTally(deadline);
    // The tally takes in the rows and returns an error text, empty on success. The figures for a
    // given moment are then worked out from it without the database.
    ASSERT_EQ(store_->tallyNewRows(tally, now), "");
    DatabaseFigures figures = figuresAt(tally, now);
    EXPECT_EQ(figures.total, 26);
    // Late are the one at the boundary, the one just before the current minute and the 22, which
    // makes 24; the report from three hours ago and the one in the deadline's second are on time.
    EXPECT_EQ(figures.late, 24);
    // The last minute is the 60 seconds before now, from 22:12:20, not the clock's minute. It
    // holds the 22 and the report from just before 22:13:00.
    EXPECT_EQ(figures.lastMinute, 23); // now is 20 s into its minute
    EXPECT_EQ(figures.sms, 0);
    ASSERT_EQ(figures.last.size(), 20u);
    EXPECT_EQ(figures.last.front().number, 26);
    // The newest report comes first and the list stops at 20, so of 26 it reaches back to number
    // 7.
    EXPECT_EQ(figures.last.back().number, 7);
    EXPECT_EQ(figures.last.front().checksumStart, "aaaaaaaaaaaa");
    EXPECT_EQ(figures.last.front().address, "192.0.2.1");
    ASSERT_EQ(figures.perMinute.size(), std::size_t(chartMinutes));
    EXPECT_EQ(figures.firstMinute, now / 60'000'000 - (chartMinutes - 1));
    std::int64_t charted = 0;
    for (std::int64_t count : figures.perMinute)
        charted += count;
    // Only the report from three hours ago is outside the chart, though it still counts in the
    // total.
    EXPECT_EQ(charted, 25);
    EXPECT_EQ(figures.perMinute[chartMinutes - 2] + figures.perMinute[chartMinutes - 1], 23);

    StoredCounts counts = store_->countHttpsReports(deadline);
    EXPECT_EQ(counts.error, "");
    EXPECT_EQ(counts.onTime, 2);
    EXPECT_EQ(counts.late, 24);
    // Without a deadline nothing can be late, so all of them count as on time.
    counts = store_->countHttpsReports(std::nullopt);
    EXPECT_EQ(counts.onTime, 26);
    EXPECT_EQ(counts.late, 0);
}

// A FiguresCache over a database that a store of its own writes to, as the
// server's writer and import-sms do; the sqlite3 command line changes it
// behind both.
class FiguresCacheTest : public testing::Test
{
protected:
    void SetUp() override
    {
        OpenedStore opened = ReportStore::open(path_, OpenMode::readWrite);
        ASSERT_TRUE(opened.store) << opened.error;
        writer_ = std::move(opened.store);
    }

    // Opens a second, read-only connection to the same file, so the cache sees rows only through
    // the database. The default interval of zero lets every refresh read; only the test of the
    // interval itself passes another.
    FiguresCache cache(std::optional<std::int64_t> deadline = std::nullopt,
                       std::chrono::steady_clock::duration interval = {})
    {
        OpenedStore opened = ReportStore::open(path_, OpenMode::readOnly);
        // An ASSERT can't be used here, because it returns without a value and this function must
        // return one.
        EXPECT_TRUE(opened.store) << opened.error;
        return FiguresCache(std::move(*opened.store), deadline, interval);
    }

    void store(UnixMicros received)
    {
        NewReport report{checksum(), received, "192.0.2.1", Channel::https};
        ASSERT_EQ(writer_->appendReports(std::span(&report, 1)).error, "");
    }

    // Each message's text is its own: the same text from the same sender
    // within two minutes would be the same message.
    void storeSms(UnixMicros received, SmsReading reading = SmsReading::report)
    {
        SmsMessage message{
            "+48600100200", received, "zglaszam " + std::to_string(received),         "telefon.csv",
            reading,        0,        reading == SmsReading::report ? checksum() : ""};
        ASSERT_EQ(writer_->storeSmsMessages(std::vector{message}).error, "");
    }

    void sqlite(const std::string &sql)
    {
        // The statement goes to the shell in double quotes, so it may contain single quotes but no
        // double ones. The option makes the tool stop at the first error with a non-zero result,
        // which the check below relies on.
        std::string command = "sqlite3 -bail " + path_ + " \"" + sql + "\"";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string checksum()
    {
        std::string number = std::to_string(++checksums_);
        // Filling up with 'b' keeps the length at 64 and the text hexadecimal, and the number
        // makes every checksum new, for web reports and messages alike.
        return std::string(64 - number.size(), 'b') + number;
    }

    TempFolder folder_{"zglos-figures"};
    // Members are set up in the order they are declared, so the path has to come after the folder
    // it is built from.
    std::string path_ = (folder_.path() / "z.sqlite").string();
    std::optional<ReportStore> writer_;
    int checksums_ = 0;
};

TEST_F(FiguresCacheTest, ReadsOnlyTheRowsStoredSinceItsLastRead)
{
    // An hour back keeps these out of the last minute, so the count checked later comes from the
    // new reports alone.
    for (int i = 0; i < 19; ++i)
        store(now - 3600'000'000);
    FiguresCache figures = cache();
    // Reading and asking are separate: refresh goes to the database, and figures only works with
    // what was read before.
    figures.refresh(now);
    ASSERT_EQ(figures.figures(now).error, "");
    EXPECT_EQ(figures.figures(now).total, 19);
    // Counted once, never read again: a report taken away behind the
    // server's back (which the triggers refuse it) stays counted.
    sqlite("DROP TRIGGER reports_are_never_deleted; DELETE FROM reports WHERE number = 1;");
    store(now - 10);
    storeSms(now - 5); // as import-sms stores it, beside the running server
    storeSms(now - 4, SmsReading::notReport);
    // This row is written past the store altogether, so the cache can find it only by looking at
    // the table, not by being told of it.
    sqlite("INSERT INTO reports (sha256, received_us, client_address, channel) "
           "VALUES ('" +
           std::string(64, 'c') + "', " + std::to_string(now - 3) + ", '198.51.100.7', 'https');");

    figures.refresh(now);
    DatabaseFigures read = figures.figures(now);
    ASSERT_EQ(read.error, "");
    // The table now holds 21 reports, but the total is 22, as the deleted one was counted in the
    // first read. The message that isn't a report adds nothing.
    EXPECT_EQ(read.total, 19 + 3);
    EXPECT_EQ(read.sms, 1);
    EXPECT_EQ(figures.smsReports(), 1);
    EXPECT_EQ(read.lastMinute, 3);
    ASSERT_EQ(read.last.size(), 20u);
    EXPECT_EQ(read.last[0].number, 22);
    EXPECT_EQ(read.last[0].address, "198.51.100.7");
    EXPECT_EQ(read.last[0].checksumStart, "cccccccccccc");
    EXPECT_EQ(read.last[1].channel, "sms");
    EXPECT_EQ(read.last[1].address, "+48600100200");
    EXPECT_EQ(read.last[2].channel, "https");
    // The list is joined from both reads: numbers 22 to 20 are new and 19 to 3 were kept from the
    // first.
    EXPECT_EQ(read.last.back().number, 3);

    figures.refresh(now); // nothing new: nothing counted twice
    EXPECT_EQ(figures.figures(now).total, 22);
    EXPECT_EQ(figures.figures(now).sms, 1);
}

// Lateness is decided while rows are read in, so both the first read and a later one are checked,
// with a deadline and without.
TEST_F(FiguresCacheTest, CountsLateFromTheSecondAfterTheDeadlineInEveryRead)
{
    std::int64_t deadline = now / 1'000'000 - 600;
    struct Case {
        UnixMicros received;
        bool late;
    };
    const Case cases[] = {
        {deadline * 1'000'000, false},
        {firstLateMicros(deadline) - 1, false}, // the deadline's own second, to its end
        {firstLateMicros(deadline), true},
        {now, true},
    };
    for (const Case &c : cases)
        store(c.received);
    FiguresCache withDeadline = cache(deadline);
    FiguresCache without = cache();
    withDeadline.refresh(now);
    without.refresh(now);
    // These repeat receipt times that were already read. They are still counted, because what
    // makes a row new is when it was stored, not the time it carries.
    for (const Case &c : cases) // the same again, read as new rows
        store(c.received);
    withDeadline.refresh(now);
    without.refresh(now);
    EXPECT_EQ(withDeadline.figures(now).total, 8);
    // Two of the four times are late, and each was stored twice.
    EXPECT_EQ(withDeadline.figures(now).late, 4);
    EXPECT_EQ(without.figures(now).late, 0);
}

TEST_F(FiguresCacheTest, ChartMinutesRollOnWithTheClock)
{
    constexpr UnixMicros minute = 60'000'000;
    // The start of the chart's first minute, 119 minutes before the start of the current one. A
    // microsecond earlier is already outside.
    UnixMicros chartStart = (now / minute - (chartMinutes - 1)) * minute;
    store(chartStart - 1); // before the chart
    store(chartStart);
    store(now - 10'000'000);
    storeSms(now - 5'000'000);
    storeSms(now + 90'000'000); // a phone's clock ahead: the next minute's
    FiguresCache figures = cache();
    figures.refresh(now);

    DatabaseFigures read = figures.figures(now);
    EXPECT_EQ(read.firstMinute * minute, chartStart);
    ASSERT_EQ(read.perMinute.size(), std::size_t(chartMinutes));
    ASSERT_EQ(read.smsPerMinute.size(), std::size_t(chartMinutes));
    EXPECT_EQ(read.perMinute[0], 1);
    EXPECT_EQ(read.perMinute[chartMinutes - 1], 2);
    EXPECT_EQ(read.smsPerMinute[chartMinutes - 1], 1);
    // Of the five reports two are missing here: the one before the chart and the message dated
    // 22:14:50, which is past its last minute.
    EXPECT_EQ(std::accumulate(read.perMinute.begin(), read.perMinute.end(), 0), 3);
    // Received later than now counts as within the last minute, as it
    // always has.
    EXPECT_EQ(read.lastMinute, 3);

    UnixMicros later = now + minute;
    store(later);
    figures.refresh(later);
    // The window has moved on by a minute. The report at the old start is gone, and the message
    // from the phone's fast clock now appears, although it was read a minute earlier. The tally
    // must therefore keep rows that are ahead of the chart when it reads them.
    read = figures.figures(later);
    EXPECT_EQ(read.firstMinute * minute, chartStart + minute);
    EXPECT_EQ(std::accumulate(read.perMinute.begin(), read.perMinute.end(), 0), 4);
    EXPECT_EQ(read.perMinute[chartMinutes - 2], 2);
    EXPECT_EQ(read.smsPerMinute[chartMinutes - 2], 1);
    EXPECT_EQ(read.perMinute[chartMinutes - 1], 2);
    EXPECT_EQ(read.smsPerMinute[chartMinutes - 1], 1);
    // The last minute now begins at 22:13:20, so the two from 22:13:10 and 22:13:15 have left it;
    // the new report and the message ahead remain.
    EXPECT_EQ(read.lastMinute, 2);

    UnixMicros hoursLater = now + 3 * 60 * minute;
    figures.refresh(hoursLater);
    read = figures.figures(hoursLater);
    // No row was added, yet the chart must be empty: old minutes leave it by the clock alone. The
    // total isn't tied to the window and keeps all six.
    EXPECT_EQ(std::accumulate(read.perMinute.begin(), read.perMinute.end(), 0), 0);
    EXPECT_EQ(read.lastMinute, 0);
    EXPECT_EQ(read.total, 6);
}

TEST_F(FiguresCacheTest, ReadsAtMostOnceAnInterval)
{
    // The interval is a duration on the steady clock, so changes to the system's time don't matter
    // to it, and the test needn't wait for it to pass.
    FiguresCache figures = cache(std::nullopt, std::chrono::hours(1));
    figures.refresh(now);
    store(now);
    figures.refresh(now);
    // The second refresh falls within the hour and leaves the database alone, so the report stays
    // unseen.
    EXPECT_EQ(figures.figures(now).total, 0);
    // A new cache hasn't read yet and does so at once. That shows the report was there and the old
    // cache had only held back.
    FiguresCache fresh = cache(std::nullopt, std::chrono::hours(1));
    fresh.refresh(now);
    EXPECT_EQ(fresh.figures(now).total, 1);
}

TEST_F(FiguresCacheTest, AFailedReadKeepsTheLastFiguresAndSaysWhy)
{
    store(now);
    storeSms(now);
    FiguresCache figures = cache();
    figures.refresh(now);
    store(now);
    // The reports read, the SMS messages not: none of that read may count.
    sqlite("ALTER TABLE sms_messages RENAME TO sms_away;");
    figures.refresh(now);
    // The third report could be read, but a read counts as a whole or not at all. The total stays
    // at 2, with the error beside it to say that the figures are old.
    DatabaseFigures read = figures.figures(now);
    EXPECT_NE(read.error, "");
    EXPECT_EQ(read.total, 2);
    EXPECT_EQ(read.last.size(), 2u);
    // Unlike the page's figures, this count isn't given from the earlier read: after a failure
    // there is no value.
    EXPECT_EQ(figures.smsReports(), std::nullopt);

    sqlite("ALTER TABLE sms_away RENAME TO sms_messages;");
    figures.refresh(now);
    read = figures.figures(now);
    EXPECT_EQ(read.error, "");
    // The retry takes in the third report exactly once. Had the failed read left it half counted,
    // the total would be 4.
    EXPECT_EQ(read.total, 3);
    EXPECT_EQ(read.last.size(), 3u);
    EXPECT_EQ(figures.smsReports(), 1);
}

} // namespace
