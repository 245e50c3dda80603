/*
 * Builds the server's TLS context from a certificate chain and a private key in PEM files, and
 * reads when the loaded certificate expires. loadTls first tries to open both files itself, to
 * name plain file errors precisely, then sets the protocol options and lets OpenSSL load the
 * certificate before the key. Any failure gives a null context and a Polish reason.
 */
#include "server/tls/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace server
{

namespace
{

namespace ssl = boost::asio::ssl;

// Why `path` can't be read, or empty when it can.
std::string unreadableReason(const std::string &path)
{
    std::error_code error;
    // Asked first because on Linux fopen can open a directory for reading. The error_code overload
    // keeps a failed lookup from throwing.
    if (std::filesystem::is_directory(path, error))
        return "to katalog, nie plik";
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
        std::fclose(file);
        return {};
    }
    // errno still holds fopen's reason, so no other call may come between.
    if (errno == ENOENT)
        return "plik nie istnieje";
    if (errno == EACCES)
        return "brak uprawnień do odczytu";
    return "nie można otworzyć pliku";
}

LoadedTls failure(const std::string &what, const std::string &path, const std::string &reason)
{
    // OpenSSL queues errors per thread; leftovers could be taken for the cause of a later failure.
    ERR_clear_error();
    return {nullptr, "nie można wczytać " + what + " " + path + ": " + reason};
}

} // namespace

LoadedTls loadTls(const std::string &certPath, const std::string &keyPath)
{
    if (std::string reason = unreadableReason(certPath); !reason.empty())
        return failure("certyfikatu", certPath, reason);
    if (std::string reason = unreadableReason(keyPath); !reason.empty())
        return failure("klucza", keyPath, reason);

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX *native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                    SSL_OP_CIPHER_SERVER_PREFERENCE);
    // TLS 1.2 only with forward secrecy and an AEAD cipher.
    SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20");
    // Each zglos run is a new process that never resumes a session, so
    // tickets would only cost work on every handshake.
    SSL_CTX_set_num_tickets(native, 0);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    // Idle connections give their buffers back: less memory at many at once.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);

    // The certificate goes in first, so that loading the key can compare the two and report a
    // mismatch.
    if (SSL_CTX_use_certificate_chain_file(native, certPath.c_str()) != 1)
        return failure("certyfikatu", certPath, "to nie jest certyfikat w formacie PEM");
    if (SSL_CTX_use_PrivateKey_file(native, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Read before failure() empties the error queue.
        bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        return failure("klucza", keyPath,
                       mismatch ? "klucz nie pasuje do certyfikatu " + certPath
                                : std::string("to nie jest klucz prywatny w formacie PEM"));
    }
    if (SSL_CTX_check_private_key(native) != 1)
        return failure("klucza", keyPath, "klucz nie pasuje do certyfikatu " + certPath);
    return {std::move(context), {}};
}

std::optional<std::int64_t> certificateNotAfter(const TlsContext &context)
{
    // The pointer is borrowed from the context and must not be freed.
    X509 *certificate = SSL_CTX_get0_certificate(context->native_handle());
    std::tm time{};
    if (certificate == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &time) != 1)
        return std::nullopt;
    // The broken-down time is in UTC, hence timegm and not mktime, which would apply the local
    // zone.
    return static_cast<std::int64_t>(timegm(&time));
}

} // namespace server
