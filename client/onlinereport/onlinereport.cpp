#include "client/onlinereport/onlinereport.hpp"

#include "client/contest_settings.hpp"
#include "client/prompt/prompt.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace client
{

namespace
{

constexpr long maxRedirects = 10;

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

// Loads libcurl, or gives the loader's reason why it can't.
std::optional<Curl> loadCurl(std::string &reason)
{
    // Never closed: the library stays until the process ends, moments later.
    // Lazy binding resolves only what a request really calls.
    void *library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    Curl curl{};
    if (library && loadSymbol(library, "curl_easy_init", curl.easyInit) &&
        loadSymbol(library, "curl_easy_setopt", curl.easySetopt) &&
        loadSymbol(library, "curl_easy_perform", curl.easyPerform) &&
        loadSymbol(library, "curl_easy_getinfo", curl.easyGetinfo) &&
        loadSymbol(library, "curl_easy_strerror", curl.easyStrerror) &&
        loadSymbol(library, "curl_easy_cleanup", curl.easyCleanup) &&
        loadSymbol(library, "curl_url", curl.url) &&
        loadSymbol(library, "curl_url_set", curl.urlSet) &&
        loadSymbol(library, "curl_url_cleanup", curl.urlCleanup))
        return curl;
    const char *error = dlerror();
    reason = error ? error : "libcurl.so.4: cannot be loaded";
    return std::nullopt;
}

bool isUsableUrl(const Curl &curl, const std::string &url)
{
    CURLU *parsed = curl.url();
    bool usable = parsed && curl.urlSet(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl.urlCleanup(parsed);
    return usable;
}

// What the server sent back, gathered by libcurl's callbacks.
struct Reply {
    std::string body;
    long status = 0;           // of the response being read
    bool willRedirect = false; // that response sends the client on elsewhere
    bool headersDone = false;  // the final response's headers arrived whole
    bool inHeaders = false;    // a response's headers began and have not ended
};

std::size_t gatherBody(char *data, std::size_t size, std::size_t count, void *reply)
{
    static_cast<Reply *>(reply)->body.append(data, size * count);
    return size * count;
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

void setUpRequest(const Curl &curl, CURL *easy, const ChecksumServer &server,
                  const std::string &body, Reply &reply, char *errorText)
{
    curl.easySetopt(easy, CURLOPT_URL, server.url.c_str());
    curl.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // With a body given this way libcurl posts it as
    // "Content-Type: application/x-www-form-urlencoded", and leaves the header
    // off when a 301, 302 or 303 turns the request into a GET.
    curl.easySetopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl.easySetopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl.easySetopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easySetopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
    // Plain http would let anyone on the way forge the server's answer.
    curl.easySetopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl.easySetopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(server.timeout.count()));
    curl.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easySetopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // libcurl's defaults, spelled out: the server's certificate and name are
    // always checked.
    curl.easySetopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easySetopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!server.trustedRootsFile.empty()) {
        curl.easySetopt(easy, CURLOPT_CAINFO, server.trustedRootsFile.c_str());
        curl.easySetopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl.easySetopt(easy, CURLOPT_WRITEFUNCTION, gatherBody);
    curl.easySetopt(easy, CURLOPT_WRITEDATA, &reply);
    // The proxy's answer to CONNECT is not the server's reply.
    curl.easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl.easySetopt(easy, CURLOPT_HEADERFUNCTION, followHeaders);
    curl.easySetopt(easy, CURLOPT_HEADERDATA, &reply);
    curl.easySetopt(easy, CURLOPT_ERRORBUFFER, errorText);
}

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

void printExchangeFailure(const std::string &url, const std::string &cause)
{
    printText("Wystąpił błąd: Post \"" + url + "\": " + cause + "\n");
}

} // namespace

bool postChecksum(const ChecksumHex &sum, const ChecksumServer &server)
{
    std::string reason;
    std::optional<Curl> curl = loadCurl(reason);
    if (!curl) {
        printExchangeFailure(server.url, reason);
        return false;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl->easyInit(), EasyDeleter{&*curl});
    if (!easy || !isUsableUrl(*curl, server.url)) {
        printText("Nie można utworzyć zapytania do serwera\n");
        return false;
    }

    std::string body = "sha256=" + sum;
    Reply reply;
    char errorText[CURL_ERROR_SIZE] = "";
    setUpRequest(*curl, easy.get(), server, body, reply, errorText);
    CURLcode result = curl->easyPerform(easy.get());
    if (result == CURLE_OK && reply.inHeaders) {
        // libcurl takes a connection closed after the status line for a
        // whole reply, yet the server never finished answering.
        printExchangeFailure(server.url, "connection closed in the middle of the reply's headers");
        return false;
    }

    // Once the final headers are in, a failure can only cut the body short;
    // the status stands and the body is shown as far as it came.
    if (result != CURLE_OK && !reply.headersDone) {
        printExchangeFailure(server.url, describeFailure(*curl, easy.get(), result, errorText));
        return false;
    }
    long status = 0;
    curl->easyGetinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
        printText("OK! Odpowiedź serwera: " + reply.body + "\n");
        return true;
    }
    printText("Błąd! Odpowiedź serwera: " + reply.body + "\n");
    return false;
}

bool sendChecksumOverInternet(const ChecksumHex &sum)
{
    return postChecksum(sum, {checksumEndpointURL, {}, httpTimeout});
}

} // namespace client
