// Preloaded into the load generator by bench/server-burst, so that every
// connection makes a full TLS handshake, as zglos does: a new zglos process
// has no session to resume. wrk keeps the last session across SSL_clear and
// h2load sets saved ones with SSL_set_session; both are made to forget them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>

int SSL_set_session(SSL *ssl, SSL_SESSION *session)
{
    (void)session;
    static int (*setSession)(SSL *, SSL_SESSION *);
    if (!setSession)
        setSession = (int (*)(SSL *, SSL_SESSION *))dlsym(RTLD_NEXT, "SSL_set_session");
    return setSession(ssl, NULL);
}

int SSL_clear(SSL *ssl)
{
    static int (*clear)(SSL *);
    if (!clear)
        clear = (int (*)(SSL *))dlsym(RTLD_NEXT, "SSL_clear");
    SSL_set_session(ssl, NULL);
    return clear(ssl);
}
