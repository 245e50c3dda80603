#include "client/onlinereport/onlinereport.hpp"

#include "client/contest_settings.hpp"
#include "client/prompt/prompt.hpp"

// The protocols are limited by bit mask where libcurl is older than 7.85.0
// (Debian 11, Ubuntu 22.04); newer headers mark that way deprecated.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace client
{

namespace
{

constexpr long maxRedirects = 10;

// The options that take protocols by name, from libcurl 7.85.0 on; headers
// of an older libcurl, which a build for older systems compiles against,
// lack their names.
#if CURL_AT_LEAST_VERSION(7, 85, 0)
constexpr CURLoption protocolsByName = CURLOPT_PROTOCOLS_STR;
constexpr CURLoption redirectProtocolsByName = CURLOPT_REDIR_PROTOCOLS_STR;
#else
constexpr CURLoption protocolsByName = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 318);
constexpr CURLoption redirectProtocolsByName =
    static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 319);
#endif

// What the contestant reads when libcurl can't be loaded, around the
// loader's reason; the SMS report printed above stays the way to report.
constexpr char curlMissing[] = "brak biblioteki libcurl.so.4";
// The package that holds libcurl.so.4 is libcurl4 on Debian, Ubuntu and
// openSUSE, libcurl on Fedora and RHEL, and curl on Arch.
constexpr char curlMissingAdvice[] =
    ", bez której nie da się wysłać sumy przez Internet. Zainstaluj pakiet libcurl4 "
    "(Debian, Ubuntu, openSUSE), libcurl (Fedora, RHEL, Rocky) lub curl (Arch) i uruchom "
    "program jeszcze raz albo wyślij SMS-a";

// The part of libcurl the report uses. The library is loaded only when a
// report is sent, so runs that send nothing never pay for loading it.
struct Curl {
    decltype(&curl_easy_init) easyInit;
    decltype(&curl_easy_setopt) easySetopt;
    decltype(&curl_easy_perform) easyPerform;
    decltype(&curl_easy_getinfo) easyGetinfo;
    decltype(&curl_easy_strerror) easyStrerror;
    decltype(&curl_easy_cleanup) easyCleanup;
    decltype(&curl_url) url;
    decltype(&curl_url_set) urlSet;
    decltype(&curl_url_cleanup) urlCleanup;
};

template <typename Function> bool loadSymbol(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Loads libcurl, or gives what follows "Wystąpił błąd: " to say why it
// can't: for a missing library, in Polish what to install, the loader's
// reason after it.
std::optional<Curl> loadCurl(const std::string &url, std::string &failure)
{
    // Never closed: the library stays until the process ends, moments later.
    // Lazy binding resolves only what a request really calls.
    void *library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        const char *error = dlerror();
        failure = std::string(curlMissing) + " (" + (error ? error : "not found") + ")" +
                  curlMissingAdvice;
        return std::nullopt;
    }
    Curl curl{};
    if (loadSymbol(library, "curl_easy_init", curl.easyInit) &&
        loadSymbol(library, "curl_easy_setopt", curl.easySetopt) &&
        loadSymbol(library, "curl_easy_perform", curl.easyPerform) &&
        loadSymbol(library, "curl_easy_getinfo", curl.easyGetinfo) &&
        loadSymbol(library, "curl_easy_strerror", curl.easyStrerror) &&
        loadSymbol(library, "curl_easy_cleanup", curl.easyCleanup)) {
        // The URL parser came with libcurl 7.62.0 (RHEL 8 has 7.61): without
        // it the address, checked when the program was built, goes as it is.
        if (!loadSymbol(library, "curl_url", curl.url) ||
            !loadSymbol(library, "curl_url_set", curl.urlSet) ||
            !loadSymbol(library, "curl_url_cleanup", curl.urlCleanup))
            curl.url = nullptr;
        return curl;
    }
    const char *error = dlerror();
    failure =
        "Post \"" + url + "\": " + (error ? error : "libcurl.so.4 lacks a function zglos calls");
    return std::nullopt;
}

bool isUsableUrl(const Curl &curl, const std::string &url)
{
    if (!curl.url)
        return true;
    CURLU *parsed = curl.url();
    bool usable = parsed && curl.urlSet(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl.urlCleanup(parsed);
    return usable;
}

// What the server sent back, gathered by libcurl's callbacks.
struct Reply {
    std::string body;          // at most maxReplyBodySize bytes of it
    bool bodyCut = false;      // the body went on past maxReplyBodySize
    bool bodyLost = false;     // no memory to keep the body
    long status = 0;           // of the response being read
    bool willRedirect = false; // that response sends the client on elsewhere
    bool headersDone = false;  // the final response's headers arrived whole
    bool inHeaders = false;    // a response's headers began and have not ended
};

// Keeps the body up to maxReplyBodySize. Returning less than it was given
// stops the transfer: at the cap, and when there is no memory to keep more
// (no exception may pass through libcurl's C frames).
std::size_t gatherBody(char *data, std::size_t size, std::size_t count, void *replyPointer)
{
    auto &reply = *static_cast<Reply *>(replyPointer);
    std::size_t given = size * count;
    std::size_t room = maxReplyBodySize - reply.body.size();
    try {
        // Room for the whole cap at once: growing by copies would hold the
        // body twice. Pages that no byte reaches are never used.
        reply.body.reserve(maxReplyBodySize);
        reply.body.append(data, std::min(given, room));
    } catch (...) {
        reply.bodyLost = true;
        return 0;
    }
    if (given > room) {
        reply.bodyCut = true;
        return 0;
    }
    return given;
}

// Follows the header lines of every response, so that a failure after the
// final response's headers can be told from one before them.
std::size_t followHeaders(char *data, std::size_t size, std::size_t count, void *replyPointer)
{
    auto &reply = *static_cast<Reply *>(replyPointer);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        std::size_t space = line.find(' ');
        reply.status = space == line.npos ? 0 : std::atol(line.data() + space + 1);
        reply.body.clear();
        reply.bodyCut = false;
        reply.willRedirect = false;
        reply.headersDone = false;
        reply.inHeaders = true;
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        // libcurl follows the Location of any 3xx response.
        reply.willRedirect = reply.status >= 300 && reply.status < 400;
    } else if (line == "\r\n" || line == "\n") {
        bool interim = reply.status >= 100 && reply.status < 200;
        reply.headersDone = !interim && !reply.willRedirect;
        reply.inHeaders = false;
    }
    return size * count;
}

struct EasyDeleter {
    const Curl *curl;
    void operator()(CURL *easy) const { curl->easyCleanup(easy); }
};

// Sets libcurl options one by one and remembers the first that libcurl did
// not take, so that no request goes out without all of them.
struct Options {
    const Curl &curl;
    CURL *easy;
    std::string refused; // why the first refused option failed; empty if none

    template <typename Value> void set(CURLoption option, const char *name, Value value)
    {
        if (!refused.empty())
            return;
        CURLcode result = curl.easySetopt(easy, option, value);
        if (result != CURLE_OK)
            refused =
                std::string("libcurl refused option ") + name + ": " + curl.easyStrerror(result);
    }

    // Allows https alone through `byName` ("https"), or through `byMask` (a bit
    // mask) where libcurl is too old to know the first.
    void allowHttpsOnly(CURLoption byName, const char *name, CURLoption byMask,
                        const char *maskName)
    {
        if (!refused.empty())
            return;
        CURLcode result = curl.easySetopt(easy, byName, "https");
        if (result == CURLE_UNKNOWN_OPTION)
            set(byMask, maskName, static_cast<long>(CURLPROTO_HTTPS));
        else if (result != CURLE_OK)
            refused =
                std::string("libcurl refused option ") + name + ": " + curl.easyStrerror(result);
    }
};

#define SET_OPTION(options, option, value) (options).set(option, #option, value)

// Configures the request; gives why it can't be sent as configured, or an
// empty text when every option took.
std::string setUpRequest(const Curl &curl, CURL *easy, const ChecksumServer &server,
                         const std::string &body, Reply &reply, char *errorText)
{
    Options options{curl, easy, {}};
    // The error buffer first, so that it holds libcurl's words on whatever
    // fails later.
    SET_OPTION(options, CURLOPT_ERRORBUFFER, errorText);
    SET_OPTION(options, CURLOPT_URL, server.url.c_str());
    options.allowHttpsOnly(protocolsByName, "CURLOPT_PROTOCOLS_STR", CURLOPT_PROTOCOLS,
                           "CURLOPT_PROTOCOLS");
    // With a body given this way libcurl posts it as
    // "Content-Type: application/x-www-form-urlencoded", and leaves the header
    // off when a 301, 302 or 303 turns the request into a GET.
    SET_OPTION(options, CURLOPT_POSTFIELDS, body.c_str());
    SET_OPTION(options, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    SET_OPTION(options, CURLOPT_FOLLOWLOCATION, 1L);
    SET_OPTION(options, CURLOPT_MAXREDIRS, maxRedirects);
    // Plain http would let anyone on the way forge the server's answer.
    options.allowHttpsOnly(redirectProtocolsByName, "CURLOPT_REDIR_PROTOCOLS_STR",
                           CURLOPT_REDIR_PROTOCOLS, "CURLOPT_REDIR_PROTOCOLS");
    SET_OPTION(options, CURLOPT_TIMEOUT_MS, static_cast<long>(server.timeout.count()));
    SET_OPTION(options, CURLOPT_NOSIGNAL, 1L);
    SET_OPTION(options, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // libcurl's defaults, spelled out: the server's certificate and name are
    // always checked.
    SET_OPTION(options, CURLOPT_SSL_VERIFYPEER, 1L);
    SET_OPTION(options, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!server.trustedRootsFile.empty()) {
        SET_OPTION(options, CURLOPT_CAINFO, server.trustedRootsFile.c_str());
        SET_OPTION(options, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
    }
    SET_OPTION(options, CURLOPT_WRITEFUNCTION, gatherBody);
    SET_OPTION(options, CURLOPT_WRITEDATA, &reply);
    // The proxy's answer to CONNECT is not the server's reply.
    SET_OPTION(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    SET_OPTION(options, CURLOPT_HEADERFUNCTION, followHeaders);
    SET_OPTION(options, CURLOPT_HEADERDATA, &reply);
    return options.refused;
}

#undef SET_OPTION

// Why the exchange failed, in libcurl's words where they are clear.
std::string describeFailure(const Curl &curl, CURL *easy, CURLcode result, const char *errorText)
{
    std::string cause = errorText[0] ? errorText : curl.easyStrerror(result);
    long redirects = 0;
    curl.easyGetinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (result == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
        // libcurl's own text for this blames the build of libcurl.
        char *target = nullptr;
        curl.easyGetinfo(easy, CURLINFO_EFFECTIVE_URL, &target);
        return "redirect to \"" + std::string(target ? target : "") +
               "\" refused: only https addresses are followed";
    }
    long systemError = 0;
    curl.easyGetinfo(easy, CURLINFO_OS_ERRNO, &systemError);
    if (result == CURLE_COULDNT_CONNECT && systemError != 0) {
        // libcurl leaves out whether the server refused or could not be
        // reached at all.
        cause += " (" + std::string(std::strerror(static_cast<int>(systemError))) + ")";
    }
    return cause;
}

// Prints `body` made printable, a slice at a time, so that a long body is
// never held twice. A slice never ends between the two bytes of a carriage
// return and line feed or of a C1 character, which printableReply reads as
// pairs.
void printReplyBody(std::string_view body)
{
    constexpr std::size_t sliceSize = 64 * 1024;
    while (!body.empty()) {
        std::size_t length = std::min(sliceSize, body.size());
        while (length < body.size() && (body[length - 1] == '\r' || body[length - 1] == '\xC2'))
            ++length;
        printText(printableReply(body.substr(0, length)));
        body.remove_prefix(length);
    }
}

void printExchangeFailure(const std::string &url, const std::string &cause)
{
    printText("Wystąpił błąd: Post \"" + url + "\": " + cause + "\n");
}

} // namespace

std::optional<std::string> postChecksum(const ChecksumHex &sum, const ChecksumServer &server)
{
    std::string failure;
    std::optional<Curl> curl = loadCurl(server.url, failure);
    if (!curl) {
        printText("Wystąpił błąd: " + failure + "\n");
        return std::nullopt;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl->easyInit(), EasyDeleter{&*curl});
    if (!easy || !isUsableUrl(*curl, server.url)) {
        printText("Nie można utworzyć zapytania do serwera\n");
        return std::nullopt;
    }

    std::string body = "sha256=" + sum;
    Reply reply;
    char errorText[CURL_ERROR_SIZE] = "";
    std::string refused = setUpRequest(*curl, easy.get(), server, body, reply, errorText);
    if (!refused.empty()) {
        // Sending without an option could mean sending in the clear or to
        // an unverified server: nothing goes out.
        printExchangeFailure(server.url, refused);
        return std::nullopt;
    }
    CURLcode result = curl->easyPerform(easy.get());
    if (reply.bodyLost) {
        printExchangeFailure(server.url, "out of memory while reading the reply");
        return std::nullopt;
    }
    if (result == CURLE_OK && reply.inHeaders) {
        // libcurl takes a connection closed after the status line for a
        // whole reply, yet the server never finished answering.
        printExchangeFailure(server.url, "connection closed in the middle of the reply's headers");
        return std::nullopt;
    }

    // Once the final headers are in, a failure can only cut the body short;
    // the status stands and the body is shown as far as it came.
    if (result != CURLE_OK && !reply.headersDone) {
        printExchangeFailure(server.url, describeFailure(*curl, easy.get(), result, errorText));
        return std::nullopt;
    }
    long status = 0;
    curl->easyGetinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    printText(status == 200 ? "OK! Odpowiedź serwera: " : "Błąd! Odpowiedź serwera: ");
    printReplyBody(reply.body);
    printText(reply.bodyCut ? std::string(replyCutNote) + "\n" : "\n");
    if (status != 200)
        return std::nullopt;
    return std::move(reply.body);
}

std::optional<std::string> sendChecksumOverInternet(const ChecksumHex &sum)
{
    return postChecksum(sum, {checksumEndpointURL, {}, httpTimeout});
}

std::string printableReply(std::string_view body)
{
    std::string shown;
    shown.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        auto byte = static_cast<unsigned char>(body[i]);
        bool crBeforeLf = byte == '\r' && i + 1 < body.size() && body[i + 1] == '\n';
        bool c1 = byte == 0xC2 && i + 1 < body.size() &&
                  static_cast<unsigned char>(body[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(body[i + 1]) <= 0x9F;
        if (crBeforeLf)
            continue;
        if (c1) {
            shown += controlStandIn;
            ++i;
        } else if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
            shown += controlStandIn;
        } else {
            shown += body[i];
        }
    }
    return shown;
}

} // namespace client
