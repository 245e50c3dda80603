// The serve subcommand's options: defaults, each value checked, and the rules
// on how they go together; and the client address taken behind a proxy.

#include "server/commands/serve.hpp"
#include "server/net/reporthandler.hpp"
#include "server/tlog/note.hpp"

#include <gtest/gtest.h>

using namespace server;
namespace net = boost::asio;

namespace
{

// Runs the serve options through their parser and checks the resulting configuration or the exact
// usage error, then tests the address helpers on their own. The tests start from a small valid set
// of arguments and add to it, so that one option decides the outcome. Values are checked singly
// first, then in combination: TLS against plain HTTP, witnesses against the receipt key, and the
// status listener against the report port. This helper lets a braced list be passed directly.
ParsedConfig<ServeConfig> parse(std::vector<std::string> args)
{
    return parseServeConfig(args);
}

TEST(ParseServeConfig, TakesTlsSetUpWithDefaultLimits)
{
    ParsedConfig<ServeConfig> parsed =
        parse({"--db", "/var/lib/zglos-serwer/zgloszenia.sqlite", "--listen", "[::]:443", "--cert",
               "fullchain.pem", "--key", "privkey.pem", "--deadline", "2022-03-27T23:59:59+02:00",
               "--receipt-key", "/etc/zglos-serwer/klucz-potwierdzen.pem"});
    ASSERT_EQ(parsed.error, "");
    // A reference into parsed, so parsed must outlive it and must not be reassigned while it is in
    // use.
    const ServeConfig &config = parsed.config;
    EXPECT_EQ(config.databasePath, "/var/lib/zglos-serwer/zgloszenia.sqlite");
    // The brackets only separate the IPv6 address from the port and are not part of the parsed
    // address.
    EXPECT_EQ(config.listen, net::ip::tcp::endpoint(net::ip::make_address("::"), 443));
    EXPECT_EQ(config.certPath, "fullchain.pem");
    EXPECT_EQ(config.keyPath, "privkey.pem");
    EXPECT_FALSE(config.plainHttp);
    ASSERT_TRUE(config.deadline);
    // The same instant as 21:59:59 UTC: the +02:00 offset is subtracted from the local time.
    EXPECT_EQ(config.deadline->unixSeconds, 1648418399);
    EXPECT_EQ(config.receiptKeyPath, "/etc/zglos-serwer/klucz-potwierdzen.pem");
    // None of the limits was given, so these lines fix the defaults. Changing a default in the
    // parser means changing it here as well.
    EXPECT_EQ(config.limits.headerBytes, 4096u);
    EXPECT_EQ(config.limits.bodyBytes, 1024u);
    EXPECT_EQ(config.limits.readTimeout, std::chrono::seconds(10));
    EXPECT_EQ(config.limits.maxConnections, 1000u);
    EXPECT_EQ(config.limits.perAddress.connections, 250u);
    EXPECT_EQ(config.limits.perAddress.handshakes, 100u);
    EXPECT_EQ(config.limits.perAddress.ipv6Prefix, 56u);
    EXPECT_EQ(config.ratePerMinute, 1200);
    EXPECT_EQ(config.threads, 0u);
    EXPECT_EQ(config.smsWebhookKeyPath, ""); // the SMS webhook off
    EXPECT_EQ(parse({"--db", "z.sqlite", "--listen", "[::]:443", "--cert", "fullchain.pem", "--key",
                     "privkey.pem", "--sms-webhook-key", "/etc/zglos-serwer/sms-key"})
                  .config.smsWebhookKeyPath,
              "/etc/zglos-serwer/sms-key");
}

TEST(ParseServeConfig, TakesPlainHttpBehindProxiesAndLimits)
{
    // Joined and separate option values are mixed on purpose, and each limit gets a value
    // different from its default, so an ignored option would show up.
    ParsedConfig<ServeConfig> parsed = parse(
        {"--db=z.sqlite", "--listen=127.0.0.1:8080", "--http", "--trusted-proxy",
         "127.0.0.1,::1,::ffff:127.0.0.2", "--max-header-bytes", "8192", "--max-body-bytes=2048",
         "--read-timeout", "5", "--max-connections", "100", "--rate-limit", "0", "--threads", "3",
         "--max-connections-per-address", "0", "--max-handshakes-per-address=7"});
    ASSERT_EQ(parsed.error, "");
    const ServeConfig &config = parsed.config;
    EXPECT_TRUE(config.plainHttp);
    EXPECT_EQ(config.trustedProxies,
              (std::vector{net::ip::make_address("127.0.0.1"), net::ip::make_address("::1"),
                           net::ip::make_address("127.0.0.2")}));
    EXPECT_EQ(config.limits.headerBytes, 8192u);
    EXPECT_EQ(config.limits.bodyBytes, 2048u);
    EXPECT_EQ(config.limits.readTimeout, std::chrono::seconds(5));
    EXPECT_EQ(config.limits.maxConnections, 100u);
    // Zero is a legal value for this limit, unlike for the total number of connections, which must
    // be at least 1.
    EXPECT_EQ(config.limits.perAddress.connections, 0u);
    EXPECT_EQ(config.limits.perAddress.handshakes, 7u);
    EXPECT_EQ(config.ratePerMinute, 0);
    EXPECT_EQ(config.threads, 3u);
}

TEST(ParseServeConfig, TakesTheIpv6PrefixFrom32To128)
{
    // Includes both ends of the allowed range; the values just outside it, 31 and 129, are in the
    // table of usage errors.
    for (unsigned prefix : {32u, 48u, 64u, 128u}) {
        ParsedConfig<ServeConfig> parsed =
            parse({"--db", "z", "--listen", "127.0.0.1:8080", "--http", "--ipv6-prefix",
                   std::to_string(prefix)});
        ASSERT_EQ(parsed.error, "") << prefix;
        EXPECT_EQ(parsed.config.limits.perAddress.ipv6Prefix, prefix);
    }
}

TEST(ParseServeConfig, ReportsEachUsageErrorInPolish)
{
    // A complete, valid TLS set-up, so an error in a case built on it comes from the options added
    // to it.
    const std::vector<std::string> tls = {"--db",   "z", "--listen", "0.0.0.0:443",
                                          "--cert", "c", "--key",    "k"};
    // Works on a copy, so options added for one case do not leak into the next.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = tls;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The cases hold full messages, most of them with the offending value at the end. An empty
    // error marks input that must be accepted: a trailing comma after a status host is allowed,
    // while an empty name between two commas is not. Range cases lie just outside or well outside
    // the limits; a body limit of 10, for example, is below the minimum of 80.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--listen", "0.0.0.0:443", "--http"}, "brak opcji --db PLIK"},
        {{"--db", "z", "--http"}, "brak opcji --listen ADRES:PORT"},
        {{"--db", "z", "--listen", "0.0.0.0:443", "--cert", "c"},
         "podaj --cert PLIK i --key PLIK albo --http"},
        {{"--db", "z", "--listen", "127.0.0.1:80", "--http", "--key", "k"},
         "--http wyklucza --cert i --key"},
        {{"--db", "z", "--listen", "192.0.2.1:80", "--http"},
         "--http działa tylko na adresie pętli zwrotnej (127.0.0.1, ::1), za pośrednikiem na "
         "tym samym komputerze: 192.0.2.1:80"},
        {with({"--trusted-proxy", "127.0.0.1"}), "--trusted-proxy działa tylko z --http"},
        {with({"--receipt-key", ""}), "--receipt-key wymaga pliku klucza potwierdzeń"},
        {with({"--receipt-key", "r", "--log-origin", ""}),
         "--log-origin wymaga nazwy dziennika, np. zgloszenia.example.org/etap-2"},
        {with({"--receipt-key", "r", "--log-origin", "zgloszenia.example.org/etap 2"}),
         "--log-origin: nazwa dziennika nie może zawierać spacji, znaku „+”, końca wiersza ani "
         "innych znaków sterujących i musi być w UTF-8: zgloszenia.example.org/etap 2"},
        {with({"--receipt-key", "r", "--log-origin", "a+b"}),
         "--log-origin: nazwa dziennika nie może zawierać spacji, znaku „+”, końca wiersza ani "
         "innych znaków sterujących i musi być w UTF-8: a+b"},
        {with({"--receipt-key", "r", "--log-origin", "a\nb"}),
         "--log-origin: nazwa dziennika nie może zawierać spacji, znaku „+”, końca wiersza ani "
         "innych znaków sterujących i musi być w UTF-8: a\nb"},
        {with({"--receipt-key", "r", "--log-origin", std::string(256, 'a')}),
         "--log-origin: nazwa dziennika ma więcej niż 255 bajtów"},
        {with({"--log-origin", "zgloszenia.example.org/etap-2"}),
         "--log-origin działa tylko z --receipt-key: punkty kontrolne dziennika podpisuje klucz "
         "potwierdzeń"},
        {{"--db", "z", "--listen", "127.0.0.1:80", "--http", "--trusted-proxy", "proxy.local"},
         "--trusted-proxy wymaga adresów IP po przecinku: proxy.local"},
        {with({"--deadline", "2022-03-27T23:59:59"}),
         "--deadline wymaga czasu ISO 8601 z przesunięciem, np. 2022-03-27T23:59:59+02:00: "
         "2022-03-27T23:59:59"},
        {with({"--max-body-bytes", "10"}),
         "opcja --max-body-bytes wymaga liczby całkowitej od 80 do 1048576: 10"},
        {with({"--read-timeout", "0"}),
         "opcja --read-timeout wymaga liczby całkowitej od 1 do 3600: 0"},
        {with({"--max-connections", "-1"}),
         "opcja --max-connections wymaga liczby całkowitej od 1 do 1000000: -1"},
        {with({"--max-handshakes-per-address", "-1"}),
         "opcja --max-handshakes-per-address wymaga liczby całkowitej od 0 do 1000000: -1"},
        {with({"--rate-limit", "10/s"}),
         "opcja --rate-limit wymaga liczby całkowitej od 0 do 1000000000: 10/s"},
        {with({"--ipv6-prefix", "31"}),
         "opcja --ipv6-prefix wymaga liczby całkowitej od 32 do 128: 31"},
        {with({"--ipv6-prefix", "129"}),
         "opcja --ipv6-prefix wymaga liczby całkowitej od 32 do 128: 129"},
        {with({"--ipv6-prefix", "/56"}),
         "opcja --ipv6-prefix wymaga liczby całkowitej od 32 do 128: /56"},
        {with({"--status-listen", "localhost:9100"}),
         "--status-listen wymaga adresu IP i portu, np. 127.0.0.1:9100: localhost:9100"},
        {with({"--status-allow", "10.0.0.0/8"}), "--status-allow działa tylko z --status-listen"},
        {with({"--status-listen", "127.0.0.1:9100", "--status-allow", "10.0.0.0/33"}),
         "--status-allow wymaga sieci CIDR po przecinku, np. 127.0.0.1/32,192.0.2.0/24: "
         "10.0.0.0/33"},
        {with({"--status-host", "stan.example.org"}),
         "--status-host działa tylko z --status-listen"},
        {with({"--status-listen", "127.0.0.1:9100", "--status-host", "stan.example.org,"}), ""},
        {with({"--status-listen", "127.0.0.1:9100", "--status-host", "a,,b"}),
         "--status-host wymaga nazw DNS po przecinku, np. stan.example.org: a,,b"},
        {with({"--status-listen", "127.0.0.1:9100", "--status-host", "evil.example/x"}),
         "--status-host wymaga nazw DNS po przecinku, np. stan.example.org: evil.example/x"},
        {with({"--status-listen", "127.0.0.1:9100", "--status-host", ""}),
         "--status-host wymaga nazw DNS po przecinku, np. stan.example.org: "},
        {with({"--sms-webhook-key", ""}),
         "--sms-webhook-key wymaga ścieżki pliku z kluczem podpisu"},
        {with({"extra"}), "nieoczekiwany argument: extra"},
        {with({"--port", "1"}), "nieznana opcja: --port"},
    };
    // The arguments are printed on failure, since the messages alone would not tell which case
    // went wrong.
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.args).error, c.error) << testing::PrintToString(c.args);
    // Help is accepted without the otherwise required database and listen address.
    EXPECT_TRUE(parse({"--help"}).help);
}

TEST(ParseServeConfig, TakesWitnessesOnlyBesideTheReceiptKey)
{
    // Two fresh keys are made on each run, so the verifier texts below differ between runs and
    // must be built into the expected messages.
    KeyHandle one = std::move(generateKey().key), two = std::move(generateKey().key);
    // The name put into the verifier key is what the parser later reports as keyName; it is
    // separate from the host in the URL.
    std::string w1 = formatVerifierKey(*noteVerifierOf(one, "w1.example.edu", cosignatureNoteType));
    std::string w2 = formatVerifierKey(*noteVerifierOf(two, "w2.example.org", cosignatureNoteType));
    // Contains the receipt key, without which witnesses are refused.
    const std::vector<std::string> signing = {
        "--db", "z", "--listen", "0.0.0.0:443", "--cert", "c", "--key", "k", "--receipt-key", "r"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = signing;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Each witness is a URL, an equals sign and a verifier key, with a comma between witnesses.
    // The first URL has a path and the second has none.
    ParsedConfig<ServeConfig> twoWitnesses = parse(
        with({"--witness", "https://w1.example.edu/tlog=" + w1 + ",https://w2.example.org=" + w2,
              "--witness-ca", "/etc/ssl/certs/ca-certificates.crt"}));
    ASSERT_EQ(twoWitnesses.error, "");
    ASSERT_EQ(twoWitnesses.config.witnesses.size(), 2u);
    // The path of the URL is kept as a prefix: /tlog becomes /tlog/add-checkpoint.
    EXPECT_EQ(twoWitnesses.config.witnesses[0].target, "/tlog/add-checkpoint");
    EXPECT_EQ(twoWitnesses.config.witnesses[1].verifier.keyName, "w2.example.org");
    EXPECT_EQ(twoWitnesses.config.witnessCaPath, "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_TRUE(parse(signing).config.witnesses.empty());

    // The list is written out again because signing already holds the receipt key that has to be
    // absent here.
    std::vector<std::string> withoutKey = {
        "--db", "z",     "--listen", "0.0.0.0:443", "--cert",
        "c",    "--key", "k",        "--witness",   "https://w1.example.edu=" + w1};
    EXPECT_EQ(parse(withoutKey).error, "--witness wymaga --receipt-key: świadkowie kontrasygnują "
                                       "punkty kontrolne podpisane kluczem potwierdzeń");
    // A CA file has no use without a witness, so it is refused rather than ignored.
    EXPECT_EQ(parse(with({"--witness-ca", "ca.pem"})).error,
              "--witness-ca działa tylko z --witness");
    // Plain HTTP is limited to loopback IP addresses, and a host name does not qualify. The
    // message repeats the whole entry, including the generated key.
    EXPECT_EQ(parse(with({"--witness", "http://w1.example.edu=" + w1})).error,
              "--witness http://w1.example.edu=" + w1 +
                  ": http:// (bez TLS) tylko na adresie IP pętli zwrotnej, np. "
                  "http://127.0.0.1:9200; w sieci: https://");
    // A witness without a verifier key must fail, but the wording is left open.
    EXPECT_NE(parse(with({"--witness", "https://w1.example.edu"})).error, "");
}

TEST(ParseServeConfig, TakesTheStatusListenerOnlyWhenAsked)
{
    const std::vector<std::string> tls = {"--db",   "z", "--listen", "0.0.0.0:443",
                                          "--cert", "c", "--key",    "k"};
    ParsedConfig<ServeConfig> off = parse(tls);
    // Without the option the endpoint stays unset, which is how the configuration says that there
    // is no status listener.
    EXPECT_FALSE(off.config.statusListen);

    std::vector<std::string> args = tls;
    args.insert(args.end(), {"--status-listen", "[::1]:9100"});
    ParsedConfig<ServeConfig> loopbackOnly = parse(args);
    ASSERT_EQ(loopbackOnly.error, "");
    EXPECT_EQ(loopbackOnly.config.statusListen,
              net::ip::tcp::endpoint(net::ip::make_address("::1"), 9100));
    // With no networks named, loopback is allowed and other addresses are not. IPv4 loopback is
    // included even though the listener here is on ::1.
    EXPECT_TRUE(isWithin(net::ip::make_address("127.0.0.1"), loopbackOnly.config.statusAllowed));
    EXPECT_FALSE(isWithin(net::ip::make_address("192.0.2.1"), loopbackOnly.config.statusAllowed));

    // Added to the same list, so this parse has both options; a list of allowed networks without a
    // listener is a usage error.
    args.insert(args.end(), {"--status-allow", "192.0.2.0/24"});
    ParsedConfig<ServeConfig> allowed = parse(args);
    ASSERT_EQ(allowed.error, "");
    EXPECT_TRUE(isWithin(net::ip::make_address("192.0.2.1"), allowed.config.statusAllowed));
    // The named networks replace loopback; an ssh tunnel needs 127.0.0.0/8 named too.
    EXPECT_FALSE(isWithin(net::ip::make_address("127.0.0.1"), allowed.config.statusAllowed));
}

TEST(ParseServeConfig, TakesStatusHostNamesInLowerCase)
{
    ParsedConfig<ServeConfig> parsed =
        parse({"--db", "z", "--listen", "0.0.0.0:443", "--cert", "c", "--key", "k",
               "--status-listen", "127.0.0.1:9180", "--status-host", "Stan.Example.org,monitor."});
    ASSERT_EQ(parsed.error, "");
    // Names are split at commas and put in lower case, and the final dot of a fully qualified name
    // is dropped: "monitor." becomes "monitor".
    EXPECT_EQ(parsed.config.statusHosts, (std::vector<std::string>{"stan.example.org", "monitor"}));
    EXPECT_TRUE(parse({"--db", "z", "--listen", "0.0.0.0:443", "--cert", "c", "--key", "k",
                       "--status-listen", "127.0.0.1:9180"})
                    .config.statusHosts.empty());
}

TEST(ParseServeConfig, RefusesAStatusListenerOnTheReportPort)
{
    // A clash needs equal ports and addresses that overlap, either because they are the same or
    // because one is a wildcard covering the other. The test is symmetric, so wildcards appear on
    // both sides. Two different loopback addresses may share a port, and the IPv4 wildcard does
    // not cover ::1.
    struct Case {
        const char *listen;
        const char *status;
        bool clash;
    } cases[] = {
        {"127.0.0.1:8443", "127.0.0.1:8443", true},
        {"0.0.0.0:8443", "127.0.0.1:8443", true},
        {"127.0.0.1:8443", "0.0.0.0:8443", true},
        {"[::]:8443", "127.0.0.1:8443", true}, // IPv6's wildcard takes IPv4 too
        {"127.0.0.1:8443", "[::]:8443", true},
        {"[::1]:8443", "[::1]:8443", true},
        {"127.0.0.1:8443", "127.0.0.1:9180", false},
        {"127.0.0.1:8443", "127.0.0.2:8443", false},
        {"127.0.0.1:8443", "[::1]:8443", false},
        {"0.0.0.0:8443", "[::1]:8443", false},
    };
    for (const Case &c : cases) {
        ParsedConfig<ServeConfig> parsed = parse({"--db", "z", "--listen", c.listen, "--cert", "c",
                                                  "--key", "k", "--status-listen", c.status});
        // Starting with a std::string makes the following plus signs join text; two char pointers
        // could not be added. The status address comes first in the message, then the report
        // address.
        std::string expected =
            c.clash ? std::string("--status-listen ") + c.status + " i --listen " + c.listen +
                          " to ten sam port na tym samym adresie; strona stanu potrzebuje "
                          "własnego portu, np. 127.0.0.1:9180"
                    : "";
        EXPECT_EQ(parsed.error, expected) << c.listen << " " << c.status;
    }
}

TEST(ParseServeConfig, TakesTheLogOriginAndDerivesTheDefaultFromTheHostAndDeadline)
{
    ParsedConfig<ServeConfig> parsed =
        parse({"--db", "z", "--listen", "0.0.0.0:443", "--cert", "c", "--key", "k", "--receipt-key",
               "r", "--log-origin", "zgłoszenia.example.org/etap-2"});
    ASSERT_EQ(parsed.error, "");
    // Letters outside ASCII are allowed as long as they are UTF-8, and the origin is kept exactly
    // as given.
    EXPECT_EQ(parsed.config.logOrigin, "zgłoszenia.example.org/etap-2");
    // The deadline's own date, not UTC's: 00:30 in Warsaw is the day before in UTC.
    EXPECT_EQ(
        defaultLogOrigin("zgloszenia.example.org", parseZonedTime("2026-03-28T00:30:00+01:00")),
        "zgloszenia.example.org/etap-2026-03-28");
    // With no deadline there is no date to use, so a fixed suffix follows the host, whose port is
    // kept.
    EXPECT_EQ(defaultLogOrigin("127.0.0.1:8080", std::nullopt), "127.0.0.1:8080/zgloszenia");
    // The derived default has to pass the same check as an origin given by hand, even with the
    // brackets and colons of an IPv6 host.
    EXPECT_EQ(checkLogOrigin(defaultLogOrigin("[::1]:8080", std::nullopt)), "");
}

TEST(ParseListenAddress, TakesIpAddressesWithPorts)
{
    EXPECT_EQ(parseListenAddress("127.0.0.1:8443"),
              net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 8443));
    EXPECT_EQ(parseListenAddress("[::1]:443"),
              net::ip::tcp::endpoint(net::ip::make_address("::1"), 443));
    // Covers a missing port, IPv6 without brackets, a host name, ports 0 and 65536 on either side
    // of the valid range, trailing text after the port, and an absent address. All give nullopt,
    // with no partial result.
    for (const char *bad : {"127.0.0.1", "::1:443", "localhost:443", "127.0.0.1:0",
                            "127.0.0.1:65536", "127.0.0.1:44x", "[::1]", ":443", "[]:443"})
        EXPECT_EQ(parseListenAddress(bad), std::nullopt) << bad;
}

TEST(ClientAddress, TrustsForwardedForOnlyFromNamedProxies)
{
    const std::vector proxies = {net::ip::make_address("127.0.0.1")};
    const auto loopback = net::ip::make_address("127.0.0.1");
    const auto other = net::ip::make_address("127.0.0.5");
    struct Case {
        net::ip::address peer;
        std::string forwardedFor;
        std::string address;
    } cases[] = {
        {loopback, "198.51.100.7", "198.51.100.7"},
        {loopback, "10.0.0.1, 198.51.100.7", "198.51.100.7"}, // the proxy added the last
        {loopback, "2001:db8::1", "2001:db8::1"},
        {loopback, "::ffff:198.51.100.7", "198.51.100.7"},
        {loopback, "", "127.0.0.1"},
        {loopback, "198.51.100.7, unknown", "127.0.0.1"},
        {net::ip::make_address("::ffff:127.0.0.1"), "198.51.100.7", "198.51.100.7"},
        {other, "198.51.100.7", "127.0.0.5"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, proxies), c.address) << c.forwardedFor;
    // With no proxies named the header is ignored even from loopback, so being local is not enough
    // to be believed.
    EXPECT_EQ(clientAddress(loopback, "198.51.100.7", {}), "127.0.0.1");
}

} // namespace
