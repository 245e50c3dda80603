// The status listener's pure parts: who may see it, which requests it
// answers, what the page calls a problem and how it shows outside text, the
// certificate's words for the log, the counters' recent figures, and the
// database figures read from a real SQLite file.

#include "server/metrics/metrics.hpp"
#include "server/status/access.hpp"
#include "server/status/page.hpp"
#include "server/status/statushandler.hpp"
#include "server/store/storage.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace server;
namespace net = boost::asio;

namespace
{

constexpr std::int64_t day = 86'400;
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
        if (c.status == 405) {
            EXPECT_EQ(route.allow, "GET, HEAD");
        }
    }
}

TEST(StatusHost, AnswersOnlyTheNamesItIsReachedBy)
{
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

StatusView healthyView()
{
    StatusView view;
    view.now = now;
    view.deadline = ZonedTime{now / 1'000'000 + 600, 7200};
    view.version = "1.0.0";
    view.maxConnections = 1000;
    view.recent.lastWrite = {true, true, now - 1'000'000, {}};
    view.recent.certificateExpiry = now / 1'000'000 + 60 * day;
    view.disk.freeBytes = 40ull << 30;
    view.disk.sizeBytes = 100ull << 30;
    view.database.perMinute.assign(chartMinutes, 0);
    view.database.firstMinute = now / 60'000'000 - (chartMinutes - 1);
    return view;
}

TEST(StatusProblems, NameWhatIsWrongInWords)
{
    EXPECT_EQ(statusProblems(healthyView()), std::vector<std::string>{});
    struct Case {
        const char *what;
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
                  v.recent.certificateExpiry.reset();
              },
              ""},
             {"503s", [](StatusView &v) { v.recent.unavailableRecently = 3; },
              "W ostatnich 5 minutach serwer 3 razy odpowiedział 503: zgłoszenia nie zostały "
              "zapisane."},
         }) {
        StatusView view = healthyView();
        c.change(view);
        std::vector<std::string> expected;
        if (*c.problem)
            expected.push_back(c.problem);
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
    view.database.last = {
        {2, now, "0123456789ab", "<script>alert('x')</script>", "sms"},
        {1, now, "ba9876543210", "192.0.2.1", "https"},
        {0, now, "ba9876543210",
         "+48\xE2\x80\xAE"
         "1234\xE2\x80\x8F\x1B[2J",
         "sms"},
    };
    view.recent.lastWrite = {true, false, now, "<b>dysk</b>"};
    std::string page = renderStatusPage(view);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("SMS &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;dysk&lt;/b&gt;"), std::string::npos);
    // An override would show "+484321"; a mark or an escape is shown, not obeyed.
    EXPECT_NE(page.find("SMS +48\xEF\xBF\xBD"
                        "1234\xEF\xBF\xBD\xEF\xBF\xBD[2J"),
              std::string::npos);
    for (const char *external : {"src=", "href=\"http", "@import", "url("})
        EXPECT_EQ(page.find(external), std::string::npos) << external;
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_NE(page.find("<line id=\"deadline\""), std::string::npos); // ten minutes ahead
}

TEST(StatusPage, ShowsTheDeadlinesCheckpointWholeToPublish)
{
    StatusView view = healthyView();
    EXPECT_EQ(renderStatusPage(view).find("id=\"checkpoint\""), std::string::npos);
    // The block as copied from the page must be the block signed: its line
    // feeds kept, nothing else added inside.
    view.checkpoint = "-----POCZATEK PUNKTU KONTROLNEGO ZGLOS-----\n"
                      "zglos-punkt-kontrolny-1\n"
                      "podpis: uFo9qFVnGKcSwyYXD1HPPn4tWGgi41m1GHnJt8O4eA0+\n"
                      "-----KONIEC PUNKTU KONTROLNEGO ZGLOS-----\n";
    view.checkpointPath = "/var/lib/zglos-serwer/zgloszenia.db.punkt-kontrolny.txt";
    std::string page = renderStatusPage(view);
    EXPECT_NE(page.find("<pre>" + view.checkpoint + "</pre>"), std::string::npos);
    EXPECT_NE(page.find("opublikuj go teraz"), std::string::npos);
    EXPECT_NE(page.find("<code>" + view.checkpointPath + "</code>"), std::string::npos);
    // Above the counts, where it is seen first.
    EXPECT_LT(page.find("id=\"checkpoint\""), page.find("<h2>Zgłoszenia</h2>"));
}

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

TEST(CertificateWords, TellDaysLeftAndWarnUnderTwoWeeks)
{
    std::int64_t seconds = now / 1'000'000;
    EXPECT_EQ(daysLeft(seconds + 14 * day, now), 14);
    EXPECT_EQ(daysLeft(seconds + 14 * day - 1, now), 13);
    EXPECT_EQ(daysLeft(seconds - 1, now), -1);
    EXPECT_EQ(
        certificateLogLines(seconds + 20 * day, now),
        std::vector<std::string>{"certyfikat ważny do 2023-12-04 22:13:20 UTC, jeszcze 20 dni"});
    EXPECT_EQ(certificateLogLines(seconds + day + 60, now),
              (std::vector<std::string>{
                  "certyfikat ważny do 2023-11-15 22:14:20 UTC, jeszcze 1 dzień",
                  "uwaga: certyfikat wygasa za 1 dzień (2023-11-15 22:14:20 UTC); odnów go"}));
    EXPECT_EQ(certificateLogLines(seconds - 60, now),
              (std::vector<std::string>{
                  "certyfikat wygasł 2023-11-14 22:12:20 UTC",
                  "uwaga: certyfikat wygasł: klienci odrzucą połączenie; odnów go"}));
}

TEST(Metrics, KeepRecentFiguresBesideTheCounters)
{
    Metrics metrics(now, std::nullopt, 100);
    metrics.startStoredCounts(7, 2);
    for (int i = 1; i <= 100; ++i)
        metrics.recordCommit({1, 0, i / 1000.0, {}}, now);
    metrics.recordCommit({3, 1, 0.5, {}}, now);
    metrics.countAnswer(503, 0.01, now - 4 * 60'000'000);
    metrics.countAnswer(503, 0.01, now);
    metrics.countAnswer(503, 0.01, now - 6 * 60'000'000); // out of the window
    metrics.countAnswer(200, 0.01, now);

    RecentFigures recent = metrics.recent(now);
    EXPECT_EQ(recent.storedOnTime, 7 + 100 + 2);
    EXPECT_EQ(recent.storedLate, 2 + 1);
    EXPECT_EQ(recent.commitsSampled, 101u);
    EXPECT_DOUBLE_EQ(recent.commitP50Seconds, 0.051);
    EXPECT_DOUBLE_EQ(recent.commitP99Seconds, 0.100);
    EXPECT_EQ(recent.unavailableRecently, 2);
    EXPECT_TRUE(recent.lastWrite.known && recent.lastWrite.writable);

    metrics.recordCommit({2, 0, 0.1, "brak miejsca na dysku"}, now);
    recent = metrics.recent(now);
    EXPECT_EQ(recent.storedOnTime, 109); // a failed batch stores nothing
    EXPECT_FALSE(recent.lastWrite.writable);
    EXPECT_EQ(recent.lastWrite.error, "brak miejsca na dysku");

    std::string text = metrics.exposition({});
    EXPECT_NE(text.find("zglos_reports_stored_total{timing=\"late\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("zglos_http_requests_total{code=\"503\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("zglos_commit_failures_total 1\n"), std::string::npos);
    EXPECT_NE(text.find("zglos_database_writable 0\n"), std::string::npos);
    EXPECT_EQ(text.find("zglos_deadline_timestamp_seconds"), std::string::npos);
    EXPECT_EQ(text.find("zglos_tls_certificate_expiry"), std::string::npos);
}

class DatabaseFiguresTest : public testing::Test
{
protected:
    void SetUp() override
    {
        OpenedStore opened =
            ReportStore::open((folder_.path() / "z.sqlite").string(), OpenMode::readWrite);
        ASSERT_TRUE(opened.store) << opened.error;
        store_ = std::move(opened.store);
    }

    void store(UnixMicros received, const char *address = "192.0.2.1")
    {
        std::string sha(64, 'a');
        std::string number = std::to_string(++stored_);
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
    std::int64_t deadline = now / 1'000'000 - 120;
    UnixMicros currentMinute = now / 60'000'000 * 60'000'000;
    store(now - 3 * 3600'000'000);        // before the chart
    store(firstLateMicros(deadline) - 1); // the deadline's own second
    store(firstLateMicros(deadline));     // late
    store(currentMinute - 1);             // the minute before this one
    for (int i = 0; i < 22; ++i)
        store(now - 30'000'000 + i); // within the last minute

    DatabaseFigures figures = store_->readPageFigures(now, deadline);
    ASSERT_EQ(figures.error, "");
    EXPECT_EQ(figures.total, 26);
    EXPECT_EQ(figures.late, 24);
    EXPECT_EQ(figures.lastMinute, 23); // now is 20 s into its minute
    EXPECT_EQ(figures.sms, 0);
    ASSERT_EQ(figures.last.size(), 20u);
    EXPECT_EQ(figures.last.front().number, 26);
    EXPECT_EQ(figures.last.back().number, 7);
    EXPECT_EQ(figures.last.front().checksumStart, "aaaaaaaaaaaa");
    EXPECT_EQ(figures.last.front().address, "192.0.2.1");
    ASSERT_EQ(figures.perMinute.size(), std::size_t(chartMinutes));
    EXPECT_EQ(figures.firstMinute, now / 60'000'000 - (chartMinutes - 1));
    std::int64_t charted = 0;
    for (std::int64_t count : figures.perMinute)
        charted += count;
    EXPECT_EQ(charted, 25);
    EXPECT_EQ(figures.perMinute[chartMinutes - 2] + figures.perMinute[chartMinutes - 1], 23);

    StoredCounts counts = store_->countHttpsReports(deadline);
    EXPECT_EQ(counts.error, "");
    EXPECT_EQ(counts.onTime, 2);
    EXPECT_EQ(counts.late, 24);
    counts = store_->countHttpsReports(std::nullopt);
    EXPECT_EQ(counts.onTime, 26);
    EXPECT_EQ(counts.late, 0);
}

} // namespace
