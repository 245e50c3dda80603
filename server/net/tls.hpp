// The server's TLS settings: a context made once from the certificate chain
// and key in PEM (as certbot writes them), TLS 1.2 at least, shared by every
// connection and replaced whole when the operator reloads the files.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace server
{

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

struct LoadedTls {
    TlsContext context; // empty when the files could not be used
    std::string error;  // a Polish sentence naming the file, when empty context
};

// Makes a server context from the chain in `certPath` (the server's
// certificate first, then its issuers) and the private key in `keyPath`.
// The files are read without blocking (only regular files are taken) and
// no pass phrase is ever asked for. Says which file is missing, unreadable,
// not a regular file or not PEM, that a key is too weak for OpenSSL's
// security level or encrypted, or that the key does not belong to the
// certificate.
LoadedTls loadTls(const std::string &certPath, const std::string &keyPath);

// When the server's certificate in `context` stops being valid, Unix seconds.
std::optional<std::int64_t> certificateNotAfter(const TlsContext &context);

// The name the server's certificate in `context` is for: its first DNS name,
// else its subject's common name; empty when it has neither.
std::string certificateName(const TlsContext &context);

// The context new connections get; replaced on reload while connections made
// with the old one carry on with it.
class CurrentTls
{
public:
    explicit CurrentTls(TlsContext context) : context_(std::move(context)) {}

    TlsContext get()
    {
        std::lock_guard lock(mutex_);
        return context_;
    }

    void replace(TlsContext context)
    {
        std::lock_guard lock(mutex_);
        context_ = std::move(context);
    }

private:
    std::mutex mutex_;
    TlsContext context_;
};

} // namespace server
