/*
 * Turns the serve command line into a ServeConfig and passes it to runServer. parseOptions splits
 * the arguments, then a fixed sequence of readers checks and fills one group of fields each, and
 * the first to return a non-empty text ends the parse with a usage error. The order matters,
 * because some checks look at fields set by an earlier step: TLS or plain HTTP, the receipt key's
 * path, the status address. A table of ranges and setters handles the whole-number options last.
 */
#include "server/commands/serve.hpp"

#include "server/base/options.hpp"
#include "server/base/text.hpp"
#include "server/commands/listen_options.hpp"
#include "server/net/address.hpp"

#include <cctype>
#include <charconv>
#include <chrono>

namespace server
{

namespace
{

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr char usageText[] =
    "Użycie: zglos-serwer serve --db PLIK --listen ADRES:PORT --cert PLIK --key PLIK [OPCJE]\n"
    "       zglos-serwer serve --db PLIK --listen 127.0.0.1:PORT --http [OPCJE]\n"
    "\n"
    "Przyjmuje zgłoszenia sum kontrolnych (POST /api/v1/checksum) i zapisuje każde\n"
    "w bazie, zanim je potwierdzi.\n"
    "\n"
    "Opcje:\n"
    "  --db PLIK               baza zgłoszeń SQLite (tworzona, gdy jej nie ma)\n"
    "  --listen ADRES:PORT     adres IP i port, np. 0.0.0.0:443 albo [::]:443\n"
    "  --cert PLIK             łańcuch certyfikatów PEM (np. fullchain.pem z certbota)\n"
    "  --key PLIK              klucz prywatny PEM (np. privkey.pem)\n"
    "  --deadline CZAS         termin etapu, np. 2022-03-27T23:59:59+02:00; późniejsze\n"
    "                          zgłoszenia są zapisywane, a odpowiedź mówi „po terminie”\n"
    "  --receipt-key PLIK      klucz potwierdzeń (zglos-serwer keygen): każde przyjęte\n"
    "                          zgłoszenie dostaje podpisane potwierdzenie w drugim\n"
    "                          wierszu odpowiedzi, a baza łańcuch zgłoszeń tego klucza\n"
    "  --log-origin NAZWA      nazwa dziennika zgłoszeń w jego punktach kontrolnych\n"
    "                          (GET /checkpoint), np. zgloszenia.example.org/etap-2;\n"
    "                          domyślnie <nazwa z certyfikatu>/etap-<dzień terminu>\n"
    "  --http                  zwykły HTTP zamiast TLS, za pośrednikiem (reverse proxy),\n"
    "                          tylko na adresie pętli zwrotnej (127.0.0.1, ::1)\n"
    "  --trusted-proxy ADRESY  adresy pośredników, po przecinku; tylko od nich adres\n"
    "                          klienta jest brany z X-Forwarded-For (z --http)\n"
    "  --max-header-bytes N    największe nagłówki zapytania w bajtach (domyślnie 4096)\n"
    "  --max-body-bytes N      największa treść zapytania w bajtach (domyślnie 1024)\n"
    "  --read-timeout S        sekundy na powitanie TLS, całe zapytanie i odpowiedź\n"
    "                          (domyślnie 10)\n"
    "  --max-connections N     najwięcej połączeń naraz (domyślnie 1000)\n"
    "  --max-connections-per-address N\n"
    "                          najwięcej połączeń naraz z jednego adresu (domyślnie 250;\n"
    "                          0 wyłącza limit)\n"
    "  --max-handshakes-per-address N\n"
    "                          najwięcej rozpoczętych powitań TLS naraz z jednego adresu\n"
    "                          (domyślnie 100; 0 wyłącza limit)\n"
    "  --rate-limit N          zapytań na minutę z jednego adresu (domyślnie 1200;\n"
    "                          0 wyłącza limit)\n"
    "  --ipv6-prefix N         w limitach na adres adresy IPv6 z jednej sieci /N liczą\n"
    "                          się jak jeden adres (od 32 do 128, domyślnie 56; IPv4:\n"
    "                          każdy adres osobno)\n"
    "  --threads N             wątki sieciowe (domyślnie tyle, ile procesorów wolno\n"
    "                          serwerowi używać: taskset, limit CPU cgroup)\n"
    "  --status-listen ADRES:PORT\n"
    "                          strona stanu (/) i metryki Prometheusa (/metrics) dla\n"
    "                          organizatorów, zwykły HTTP, np. 127.0.0.1:9100\n"
    "                          (domyślnie wyłączone)\n"
    "  --status-allow SIECI    sieci CIDR po przecinku, z których wolno oglądać stan\n"
    "                          (domyślnie tylko pętla zwrotna: 127.0.0.0/8, ::1)\n"
    "  --status-host NAZWY     nazwy DNS po przecinku, pod którymi też odpowiada strona\n"
    "                          stanu (zawsze: jej adres IP i localhost)\n"
    "  --sms-webhook-key PLIK  przyjmuje SMS-y przekazywane przez telefon z aplikacją\n"
    "                          SMS Gateway for Android (POST /api/v1/sms), podpisane\n"
    "                          kluczem z tego pliku (czytelnego tylko dla usługi)\n"
    "  --witness ADRES=KLUCZ[,ADRES=KLUCZ…]\n"
    "                          świadkowie, którym serwer wysyła każdy nowy punkt\n"
    "                          kontrolny do kontrasygnaty: adres https:// świadka i jego\n"
    "                          klucz weryfikatora (wymaga --receipt-key)\n"
    "  --witness-ca PLIK       urzędy certyfikacji w PEM, którym ufa się w połączeniach\n"
    "                          ze świadkami (domyślnie systemowe)\n"
    "  --help                  wypisuje ten opis\n"
    "\n"
    "SIGHUP wczytuje ponownie certyfikat i klucz; SIGTERM od razu zamyka połączenia\n"
    "czekające na zapytanie i kończy pracę po obsłużeniu rozpoczętych zgłoszeń.\n";

// The names must match those that the readers and numberOptions look up, so a new option needs an
// entry here as well as its reader and its line in usageText. `false` marks --http as a switch
// without a value.
constexpr OptionSpec optionSpecs[] = {
    {"db"},
    {"listen"},
    {"cert"},
    {"key"},
    {"deadline"},
    {"receipt-key"},
    {"log-origin"},
    {"http", false},
    {"trusted-proxy"},
    {"max-header-bytes"},
    {"max-body-bytes"},
    {"read-timeout"},
    {"max-connections"},
    {"max-connections-per-address"},
    {"max-handshakes-per-address"},
    {"rate-limit"},
    {"ipv6-prefix"},
    {"threads"},
    {"status-listen"},
    {"status-allow"},
    {"status-host"},
    {"sms-webhook-key"},
    {"witness"},
    {"witness-ca"},
};

// The whole-number options, each with its range and its field.
constexpr NumberOption<ServeConfig> numberOptions[] = {
    {"max-header-bytes", 256, 1 << 20,
     [](ServeConfig &config, std::int64_t value) {
         // The casts in these setters rely on the ranges in the table: no lower bound is negative,
         // and the largest upper bound of a value that is cast is 1 << 20 (1,048,576), so the
         // conversion changes nothing. Keep that in mind when widening a range.
         config.limits.headerBytes = std::size_t(value);
     }},
    {"max-body-bytes", 80, 1 << 20,
     [](ServeConfig &config, std::int64_t value) { config.limits.bodyBytes = std::size_t(value); }},
    {"read-timeout", 1, 3600,
     [](ServeConfig &config, std::int64_t value) {
         config.limits.readTimeout = std::chrono::seconds(value);
     }},
    {"max-connections", 1, 1'000'000,
     [](ServeConfig &config, std::int64_t value) {
         config.limits.maxConnections = std::size_t(value);
     }},
    {"max-connections-per-address", 0, 1'000'000,
     [](ServeConfig &config, std::int64_t value) {
         // Here 0 is within the range and turns the limit off, as it does for the handshakes and
         // the request rate; max-connections starts at 1 because the total has no such setting.
         config.limits.perAddress.connections = std::size_t(value);
     }},
    {"max-handshakes-per-address", 0, 1'000'000,
     [](ServeConfig &config, std::int64_t value) {
         config.limits.perAddress.handshakes = std::size_t(value);
     }},
    {"rate-limit", 0, 1'000'000'000,
     [](ServeConfig &config, std::int64_t value) { config.ratePerMinute = value; }},
    {"ipv6-prefix", 32, 128,
     [](ServeConfig &config, std::int64_t value) {
         // With 56, 2001:db8:0:1::1 and 2001:db8:0:ff::1 share their first 56 bits and count as
         // one client, while 2001:db8:0:100::1 counts as another.
         config.limits.perAddress.ipv6Prefix = unsigned(value);
     }},
    {"threads", 1, 1024,
     [](ServeConfig &config, std::int64_t value) { config.threads = unsigned(value); }},
};

// Listening addresses and trusted proxies both come through here, so both are held in the form
// that unmapped gives. The error_code overload makes bad text an empty result instead of an
// exception.
std::optional<net::ip::address> parseAddress(std::string_view text)
{
    boost::system::error_code error;
    net::ip::address address = net::ip::make_address(text, error);
    if (error)
        return std::nullopt;
    return unmapped(address);
}

// "stan.example.org,Monitor.local" in lower case; nothing when an item is
// empty or no DNS name.
std::optional<std::vector<std::string>> parseHostNames(std::string_view text)
{
    std::vector<std::string> names;
    std::string_view rest = text;
    // The names.empty() part makes the loop run once even for an empty text, so that it is refused
    // as an empty item instead of giving an empty list.
    while (!rest.empty() || names.empty()) {
        std::string_view item = rest.substr(0, rest.find(','));
        // Drops the item and its comma. The last item has no comma, and removing more than is left
        // would be undefined, hence the min: "a.org,b" loses 6 characters, then 1 rather than 2.
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        // The emptiness test must stay first, since front() on an empty view is undefined. 253
        // characters is the longest a DNS name can be in text form.
        bool wellFormed = !item.empty() && item.size() <= 253 && item.front() != '.' &&
                          item.front() != '-' && item.find("..") == std::string_view::npos;
        std::string name;
        for (char c : item) {
            // The character classification functions are undefined for negative values other than
            // EOF, which a plain char can hold for bytes outside ASCII, so each is cast to
            // unsigned char first.
            wellFormed =
                wellFormed && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
            name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
        if (!wellFormed)
            return std::nullopt;
        // A final dot only marks the name as fully qualified, so "Stan.example.org." is stored as
        // "stan.example.org". A lone "." was refused above for its leading dot, so the name can't
        // become empty here.
        if (name.ends_with('.'))
            name.pop_back();
        names.push_back(std::move(name));
    }
    return names;
}

// True when one of two listeners would take the other's socket: the same
// port, and the same address or one of them on every address of its family
// (IPv6's wildcard takes IPv4 too).
bool listenersClash(const tcp::endpoint &one, const tcp::endpoint &other)
{
    if (one.port() != other.port())
        return false;
    auto takes = [](const net::ip::address &wildcard, const net::ip::address &address) {
        return wildcard.is_unspecified() && (wildcard.is_v6() || address.is_v4());
    };
    return one.address() == other.address() || takes(one.address(), other.address()) ||
           takes(other.address(), one.address());
}

// The report port: the database, the address, TLS or plain HTTP, and the
// proxies trusted with it; empty, or the usage error's line.
std::string readReportPort(const ParsedOptions &options, ServeConfig &config)
{
    std::optional<std::string> database = optionValue(options, "db");
    if (!database || database->empty())
        return "brak opcji --db PLIK";
    config.databasePath = *database;

    // Has to come before the proxies are read: it sets config.plainHttp, which the check below
    // depends on.
    if (std::string error = readListenOptions(options, config); !error.empty())
        return error;

    if (std::optional<std::string> proxies = optionValue(options, "trusted-proxy")) {
        if (!config.plainHttp)
            return "--trusted-proxy działa tylko z --http";
        std::string_view rest = *proxies;
        // Items are not trimmed, so a space after a comma makes the address invalid. One bad item
        // refuses the whole list rather than leaving a proxy out, which would change whose
        // X-Forwarded-For is believed.
        while (!rest.empty()) {
            std::string_view item = rest.substr(0, rest.find(','));
            rest.remove_prefix(std::min(rest.size(), item.size() + 1));
            std::optional<net::ip::address> address = parseAddress(item);
            if (!address)
                return "--trusted-proxy wymaga adresów IP po przecinku: " + *proxies;
            config.trustedProxies.push_back(*address);
        }
        // An empty value never enters the loop, so it is caught here; otherwise it would look just
        // like the option not being given.
        if (config.trustedProxies.empty())
            return "--trusted-proxy wymaga adresów IP po przecinku: " + *proxies;
    }
    return {};
}

// The evidence: the deadline and the receipt key.
std::string readEvidenceOptions(const ParsedOptions &options, ServeConfig &config)
{
    if (std::optional<std::string> deadline = optionValue(options, "deadline")) {
        // The result is stored before it is tested. That does no harm, since the error returned on
        // failure makes parseServeConfig give up the whole configuration.
        config.deadline = parseZonedTime(*deadline);
        if (!config.deadline)
            return "--deadline wymaga czasu ISO 8601 z przesunięciem, np. "
                   "2022-03-27T23:59:59+02:00: " +
                   *deadline;
    }

    if (std::optional<std::string> receiptKey = optionValue(options, "receipt-key")) {
        // An empty receiptKeyPath means that no receipt key is in use, and later checks test it
        // that way, so an explicit empty value is refused instead of silently turning receipts
        // off.
        if (receiptKey->empty())
            return "--receipt-key wymaga pliku klucza potwierdzeń";
        config.receiptKeyPath = *receiptKey;
    }

    if (std::optional<std::string> origin = optionValue(options, "log-origin")) {
        if (std::string problem = checkLogOrigin(*origin); !problem.empty())
            return problem;
        // Tests the field rather than the option, so the --receipt-key block above has to stay
        // ahead of this one.
        if (config.receiptKeyPath.empty())
            return "--log-origin działa tylko z --receipt-key: punkty kontrolne dziennika "
                   "podpisuje klucz potwierdzeń";
        config.logOrigin = *origin;
    }

    return {};
}

// The phone's SMS webhook: its signing key's file.
std::string readWebhookKey(const ParsedOptions &options, ServeConfig &config)
{
    if (std::optional<std::string> keyPath = optionValue(options, "sms-webhook-key")) {
        // Only the path is kept; the file is not opened while the options are read. An empty path
        // would be indistinguishable from the option being absent.
        if (keyPath->empty())
            return "--sms-webhook-key wymaga ścieżki pliku z kluczem podpisu";
        config.smsWebhookKeyPath = *keyPath;
    }
    return {};
}

// The witnesses: who they are, and whom their certificates are checked
// against. They cosign checkpoints, which the receipt key signs.
std::string readWitnesses(const ParsedOptions &options, ServeConfig &config)
{
    if (std::optional<std::string> witnesses = optionValue(options, "witness")) {
        // Relies on readEvidenceOptions having run already. If the readers were reordered,
        // --witness would be refused even with --receipt-key given.
        if (config.receiptKeyPath.empty())
            return "--witness wymaga --receipt-key: świadkowie kontrasygnują punkty kontrolne "
                   "podpisane kluczem potwierdzeń";
        ParsedWitnessList list = parseWitnessList(*witnesses);
        if (!list.error.empty())
            return list.error;
        config.witnesses = std::move(list.witnesses);
    }
    if (std::optional<std::string> ca = optionValue(options, "witness-ca")) {
        // Tests the list that the block above filled, so --witness-ca without --witness is a usage
        // error instead of a setting without effect.
        if (config.witnesses.empty())
            return "--witness-ca działa tylko z --witness";
        if (ca->empty())
            return "--witness-ca wymaga pliku certyfikatów PEM";
        config.witnessCaPath = *ca;
    }
    return {};
}

// The status port: its address, who may see it and under what names.
std::string readStatusPort(const ParsedOptions &options, ServeConfig &config)
{
    if (std::optional<std::string> status = optionValue(options, "status-listen")) {
        // From here on, a set statusListen means that the status port is on: the two blocks below
        // and the clash check in parseServeConfig all test it.
        config.statusListen = parseListenAddress(*status);
        if (!config.statusListen)
            return "--status-listen wymaga adresu IP i portu, np. 127.0.0.1:9100: " + *status;
    }
    if (std::optional<std::string> allow = optionValue(options, "status-allow")) {
        if (!config.statusListen)
            return "--status-allow działa tylko z --status-listen";
        std::optional<std::vector<AddressRange>> ranges = parseAddressRanges(*allow);
        if (!ranges)
            return "--status-allow wymaga sieci CIDR po przecinku, np. "
                   "127.0.0.1/32,192.0.2.0/24: " +
                   *allow;
        config.statusAllowed = std::move(*ranges);
    }
    if (std::optional<std::string> hosts = optionValue(options, "status-host")) {
        if (!config.statusListen)
            return "--status-host działa tylko z --status-listen";
        std::optional<std::vector<std::string>> names = parseHostNames(*hosts);
        if (!names)
            return "--status-host wymaga nazw DNS po przecinku, np. "
                   "stan.example.org: " +
                   *hosts;
        config.statusHosts = std::move(*names);
    }
    return {};
}

} // namespace

std::optional<tcp::endpoint> parseListenAddress(std::string_view text)
{
    // The last colon is the one before the port, since an IPv6 address has colons of its own:
    // "[::]:443" splits into "[::]" and "443".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    // The brackets are removed because make_address takes the bare address. Without them "::1:443"
    // could be ::1 with port 443 or one whole address, so a host that contains a colon is refused
    // instead of guessed at.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos)
        return std::nullopt; // IPv6 needs brackets
    unsigned number = 0;
    // from_chars stops at the first character that is no digit and still reports success, so
    // "443x" is caught only by comparing `end`. It accepts no sign or leading space. 70000 fits an
    // unsigned and needs the range test, and 0 is refused because binding to it would let the
    // system pick a port.
    auto [end, status] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || status != std::errc() || end != port.data() + port.size() || number == 0 ||
        number > 65535)
        return std::nullopt;
    std::optional<net::ip::address> address = parseAddress(host);
    if (!address)
        return std::nullopt;
    // The cast can't truncate: the number is between 1 and 65535 here.
    return tcp::endpoint(*address, static_cast<unsigned short>(number));
}

ParsedConfig<ServeConfig> parseServeConfig(std::span<const std::string> args)
{
    ParsedOptions options = parseOptions(args, optionSpecs);
    if (!options.error.empty())
        return usageError(options.error);
    ParsedConfig<ServeConfig> parsed;
    // Returns before any required option is looked for, so --help works by itself.
    if (options.help) {
        parsed.help = true;
        return parsed;
    }
    if (!options.positionals.empty())
        return usageError("nieoczekiwany argument: " + options.positionals.front());
    ServeConfig &config = parsed.config;
    // The order is part of the logic: readEvidenceOptions sets the receipt key's path that
    // readWitnesses requires. It also decides which mistake is reported when there are several.
    // The braced list needs one common type, so every reader must keep the same signature.
    for (auto read :
         {readReportPort, readEvidenceOptions, readStatusPort, readWebhookKey, readWitnesses}) {
        if (std::string error = read(options, config); !error.empty())
            return usageError(error);
    }
    // Needs both addresses, so it comes after the readers. Both optionValue results can be
    // dereferenced: readReportPort has refused a missing --listen, and statusListen is set only
    // from a given --status-listen.
    if (config.statusListen && listenersClash(config.listen, *config.statusListen))
        return usageError("--status-listen " + *optionValue(options, "status-listen") +
                          " i --listen " + *optionValue(options, "listen") +
                          " to ten sam port na tym samym adresie; strona stanu potrzebuje "
                          "własnego portu, np. 127.0.0.1:9180");

    // No number depends on another option's field, so the position matters only for which error is
    // shown first.
    if (std::string error = readNumbers<ServeConfig>(options, numberOptions, config);
        !error.empty())
        return usageError(error);
    return parsed;
}

int runServe(std::span<const std::string> args)
{
    return runParsed(parseServeConfig(args), usageText, runServer);
}

} // namespace server
