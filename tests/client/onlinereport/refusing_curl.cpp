// A stand-in for libcurl.so.4 that refuses one option, as a libcurl too old
// to know it would, and hands everything else to the real library. Put first
// on the library path (LD_LIBRARY_PATH), it lets tests see what the online
// report does when an option does not take, with no hook in the program.
//
// REFUSED_CURL_OPTION names the options to refuse, separated by commas, e.g.
// CURLOPT_SSLVERSION or CURLOPT_PROTOCOLS_STR,CURLOPT_PROTOCOLS; unset or
// empty, every call goes through unchanged.

#define CURL_DISABLE_TYPECHECK   // the checking macros would hide the definitions
#define CURL_DISABLE_DEPRECATION // the bit-mask protocol options are refusable too
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The options a test may refuse: those the report must not go without.
struct NamedOption {
    const char *name;
    CURLoption option;
};
constexpr NamedOption refusableOptions[] = {
    {"CURLOPT_PROTOCOLS_STR", CURLOPT_PROTOCOLS_STR},
    {"CURLOPT_REDIR_PROTOCOLS_STR", CURLOPT_REDIR_PROTOCOLS_STR},
    {"CURLOPT_PROTOCOLS", CURLOPT_PROTOCOLS},
    {"CURLOPT_REDIR_PROTOCOLS", CURLOPT_REDIR_PROTOCOLS},
    {"CURLOPT_SSLVERSION", CURLOPT_SSLVERSION},
    {"CURLOPT_SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER},
    {"CURLOPT_SSL_VERIFYHOST", CURLOPT_SSL_VERIFYHOST},
};

// The real library, loaded by its full path: by its soname the loader would
// hand back this stand-in.
void *realLibrary()
{
    static void *library = [] {
        void *loaded = dlopen(REAL_LIBCURL, RTLD_NOW | RTLD_LOCAL);
        if (!loaded) {
            std::fprintf(stderr, "refusing_curl: %s\n", dlerror());
            std::abort();
        }
        return loaded;
    }();
    return library;
}

template <typename Function> Function real(const char *name)
{
    void *symbol = dlsym(realLibrary(), name);
    if (!symbol) {
        std::fprintf(stderr, "refusing_curl: no %s in %s\n", name, REAL_LIBCURL);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

// The option named by the `length` bytes at `name`; aborts on a name it
// does not know, so that a misspelt test fails loudly.
CURLoption optionNamed(const char *name, std::size_t length)
{
    for (const NamedOption &named : refusableOptions)
        if (std::strlen(named.name) == length && std::strncmp(named.name, name, length) == 0)
            return named.option;
    std::fprintf(stderr, "refusing_curl: REFUSED_CURL_OPTION names %.*s, not one it knows\n",
                 static_cast<int>(length), name);
    std::abort();
}

bool isRefused(CURLoption option)
{
    const char *refused = std::getenv("REFUSED_CURL_OPTION");
    if (!refused)
        return false;
    while (*refused) {
        std::size_t length = std::strcspn(refused, ",");
        if (optionNamed(refused, length) == option)
            return true;
        refused += length + (refused[length] == ',' ? 1 : 0);
    }
    return false;
}

} // namespace

extern "C" {

CURL *curl_easy_init()
{
    return real<decltype(&curl_easy_init)>("curl_easy_init")();
}

// The value's type follows from the option's number range, as in libcurl.
CURLcode curl_easy_setopt(CURL *easy, CURLoption option, ...)
{
    if (isRefused(option))
        return CURLE_UNKNOWN_OPTION;
    auto setopt = real<decltype(&curl_easy_setopt)>("curl_easy_setopt");
    std::va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = setopt(easy, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = setopt(easy, option, va_arg(arguments, void *));
    else if (option < CURLOPTTYPE_OFF_T)
        result = setopt(easy, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = setopt(easy, option, va_arg(arguments, curl_off_t));
    else
        result = setopt(easy, option, va_arg(arguments, void *));
    va_end(arguments);
    return result;
}

CURLcode curl_easy_perform(CURL *easy)
{
    return real<decltype(&curl_easy_perform)>("curl_easy_perform")(easy);
}

// Every piece of information is handed back through a pointer.
CURLcode curl_easy_getinfo(CURL *easy, CURLINFO info, ...)
{
    std::va_list arguments;
    va_start(arguments, info);
    void *target = va_arg(arguments, void *);
    va_end(arguments);
    return real<decltype(&curl_easy_getinfo)>("curl_easy_getinfo")(easy, info, target);
}

const char *curl_easy_strerror(CURLcode code)
{
    return real<decltype(&curl_easy_strerror)>("curl_easy_strerror")(code);
}

void curl_easy_cleanup(CURL *easy)
{
    real<decltype(&curl_easy_cleanup)>("curl_easy_cleanup")(easy);
}

CURLU *curl_url()
{
    return real<decltype(&curl_url)>("curl_url")();
}

CURLUcode curl_url_set(CURLU *url, CURLUPart part, const char *content, unsigned int flags)
{
    return real<decltype(&curl_url_set)>("curl_url_set")(url, part, content, flags);
}

void curl_url_cleanup(CURLU *url)
{
    real<decltype(&curl_url_cleanup)>("curl_url_cleanup")(url);
}

} // extern "C"
