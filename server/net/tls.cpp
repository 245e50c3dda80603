/*
 * Turns two PEM files into one ready OpenSSL server context, or into a Polish sentence saying why
 * that failed. Both files are read into memory first and parsed from there, so trouble with a file
 * and trouble with its content are told apart. The server's certificate goes in first, then its
 * issuers, then the key, because the key is matched against the certificate already in place.
 * Reasons come from OpenSSL's per-thread error queue, which has to be read before anything empties
 * it. The two query functions only look at the certificate a finished context holds.
 */
#include "server/net/tls.hpp"

#include "server/base/file.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

namespace server
{

namespace
{

namespace ssl = boost::asio::ssl;

// Certificate files are a few kB; anything much larger is not one.
constexpr std::size_t maxPemBytes = 1 << 20;

struct FileText {
    std::string text;
    std::string error; // why it could not be read, in Polish
};

// The whole of `path`, a certificate or key file, with the reason in Polish
// when it could not be taken.
FileText readPemFile(const std::string &path)
{
    WholeFile file = readWholeFile(AT_FDCWD, path, maxPemBytes, true);
    // There is no default, so a compiler with switch warnings can point out a ReadFailure value
    // added later. The two values that break out share the general message after the switch.
    switch (file.failure) {
    case ReadFailure::none:
        return {std::move(file.bytes), {}};
    case ReadFailure::cannotOpen:
    case ReadFailure::symbolicLink:
        if (file.systemError == ENOENT)
            return {{}, "plik nie istnieje"};
        if (file.systemError == EACCES)
            return {{}, "brak uprawnień do odczytu"};
        return {{}, "nie można otworzyć pliku"};
    case ReadFailure::notRegular:
        return {{},
                S_ISDIR(file.fileType)
                    ? "to katalog, nie plik"
                    : "to " + describeFileType(file.fileType) + ", nie zwykły plik"};
    case ReadFailure::tooLarge:
        return {{}, "plik jest za duży jak na PEM"};
    case ReadFailure::grew:
        return {{}, "plik zmieniał się w trakcie czytania"};
    case ReadFailure::cannotStat:
    case ReadFailure::cannotRead:
        break;
    }
    return {{}, "nie można odczytać pliku"};
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads straight from `text` without copying it, so the string must outlive the BIO;
// loadTls declares the string first, and it is therefore destroyed last. The cast to int is fine
// for these files, as readPemFile passes a limit of 1048576 bytes.
Bio memoryBio(const std::string &text)
{
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// The pass phrase callback: never asks anyone, only notes that a key wanted one.
int refusePassPhrase(char *, int, int, void *asked)
{
    *static_cast<bool *>(asked) = true;
    // A negative length makes OpenSSL give up on the key, and the flag then lets loadTls tell an
    // encrypted key from a malformed one. With no callback at all, OpenSSL's default one would
    // prompt on the terminal and stall the server.
    return -1;
}

// Why OpenSSL refused a certificate of the chain, from its last error.
std::string chainRefusal(const char *which)
{
    // Peeking leaves the error on the queue; failure() empties it once the message is built.
    int reason = ERR_GET_REASON(ERR_peek_last_error());
    if (reason == SSL_R_EE_KEY_TOO_SMALL || reason == SSL_R_CA_KEY_TOO_SMALL)
        return std::string("klucz ") + which + " jest za słaby dla poziomu bezpieczeństwa OpenSSL";
    if (reason == SSL_R_CA_MD_TOO_WEAK)
        return std::string("podpis ") + which +
               " używa za słabego skrótu dla poziomu "
               "bezpieczeństwa OpenSSL";
    return "to nie jest certyfikat w formacie PEM";
}

// The security level's own words: "poziomu bezpieczeństwa OpenSSL 2 (RSA 1024 b)".
std::string withLevel(const std::string &reason, SSL_CTX *context, X509 *certificate)
{
    // This phrase is what marks a refusal by the security level, so both such messages in
    // chainRefusal must go on ending with it. Reword one there and its level and key size silently
    // disappear.
    if (reason.find("poziomu bezpieczeństwa OpenSSL") == std::string::npos)
        return reason;
    // Appended rather than " " + to_string(...): g++ 12 at -O2 warns falsely
    // (-Wrestrict) about the string inserted in front of a temporary.
    std::string detail = " ";
    detail += std::to_string(SSL_CTX_get_security_level(context));
    // The key is borrowed from the certificate, so it is not freed here. Without a certificate or
    // a usable public key, the level stands alone.
    if (EVP_PKEY *key = certificate ? X509_get0_pubkey(certificate) : nullptr)
        detail += std::string(" (") + EVP_PKEY_get0_type_name(key) + " " +
                  std::to_string(EVP_PKEY_get_bits(key)) + " b)";
    return reason + detail;
}

LoadedTls failure(const std::string &what, const std::string &path, const std::string &reason)
{
    // By now `reason` has been built from the queue. Emptying it keeps a refused load from leaving
    // errors on this thread that later OpenSSL calls could take for their own.
    ERR_clear_error();
    return {nullptr, "nie można wczytać " + what + " " + path + ": " + reason};
}

} // namespace

LoadedTls loadTls(const std::string &certPath, const std::string &keyPath)
{
    FileText cert = readPemFile(certPath);
    if (!cert.error.empty())
        return failure("certyfikatu", certPath, cert.error);
    FileText key = readPemFile(keyPath);
    if (!key.error.empty())
        return failure("klucza", keyPath, key.error);

    // Filled in step by step and handed out only by the last return. Each earlier return drops it,
    // so the caller gets a complete context or none.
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

    ERR_clear_error();
    Bio certBio = memoryBio(cert.text);
    using X509Pointer = std::unique_ptr<X509, decltype(&X509_free)>;
    X509Pointer leaf(PEM_read_bio_X509_AUX(certBio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!leaf)
        return failure("certyfikatu", certPath, "to nie jest certyfikat w formacie PEM");
    // OpenSSL takes its own reference, so `leaf` still releases ours. The security level is
    // applied here, which is how a well-formed certificate can be refused. This must come before
    // the issuers, since they are added to the chain of the current certificate.
    if (SSL_CTX_use_certificate(native, leaf.get()) != 1)
        return failure("certyfikatu", certPath,
                       withLevel(chainRefusal("certyfikatu"), native, leaf.get()));
    while (X509 *issuer = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
        // On success the context owns `issuer`; on failure it is still ours, so `owned` frees it.
        // That happens after the return value is built, so withLevel can still read its key.
        if (SSL_CTX_add0_chain_cert(native, issuer) != 1) {
            X509Pointer owned(issuer, &X509_free);
            return failure("certyfikatu", certPath,
                           withLevel(chainRefusal("certyfikatu pośredniego"), native, issuer));
        }
    }
    // The chain ends where no more certificates are; anything else is broken.
    if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE)
        return failure("certyfikatu", certPath, "to nie jest certyfikat w formacie PEM");
    // The loop ends through an expected error, which is removed here so that it is not mistaken
    // for a problem with the key.
    ERR_clear_error();

    bool askedForPassPhrase = false;
    Bio keyBio = memoryBio(key.text);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassPhrase, &askedForPassPhrase),
        &EVP_PKEY_free);
    if (!privateKey)
        return failure("klucza", keyPath,
                       askedForPassPhrase
                           ? "klucz jest zaszyfrowany hasłem, a serwer o hasło nie pyta; zapisz "
                             "go bez hasła (openssl pkey -in KLUCZ -out NOWY)"
                           : "to nie jest klucz prywatny w formacie PEM");
    // If the context holds a certificate of the same key type, OpenSSL compares the two at once
    // and reports a mismatch here.
    if (SSL_CTX_use_PrivateKey(native, privateKey.get()) != 1) {
        bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        return failure("klucza", keyPath,
                       mismatch ? "klucz nie pasuje do certyfikatu " + certPath
                                : std::string("to nie jest klucz prywatny w formacie PEM"));
    }
    // Catches a key of another type than the certificate's, such as an EC key beside an RSA
    // certificate. OpenSSL keeps a slot for each type, so the call above had nothing to compare it
    // with.
    if (SSL_CTX_check_private_key(native) != 1)
        return failure("klucza", keyPath, "klucz nie pasuje do certyfikatu " + certPath);
    return {std::move(context), {}};
}

std::optional<std::int64_t> certificateNotAfter(const TlsContext &context)
{
    // `context` must not be null. The certificate is borrowed from it and stays valid only as long
    // as the context does.
    X509 *certificate = SSL_CTX_get0_certificate(context->native_handle());
    std::tm time{};
    if (certificate == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &time) != 1)
        return std::nullopt;
    // The fields are in UTC, so timegm is needed; mktime would shift the result by the local time
    // zone.
    return static_cast<std::int64_t>(timegm(&time));
}

std::string certificateName(const TlsContext &context)
{
    X509 *certificate = SSL_CTX_get0_certificate(context->native_handle());
    if (certificate == nullptr)
        return {};
    std::string name;
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    // Stops at the first DNS entry that is not empty and passes over other kinds, such as IP
    // addresses. A certificate without the extension gives null, and the loop does not run.
    for (int i = 0; names != nullptr && name.empty() && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *entry = sk_GENERAL_NAME_value(names, i);
        if (entry->type == GEN_DNS)
            name.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(entry->d.dNSName)),
                        std::size_t(ASN1_STRING_length(entry->d.dNSName)));
    }
    // The list was allocated for us, and the name has been copied out of it by now. Freeing null
    // is allowed.
    GENERAL_NAMES_free(names);
    if (!name.empty())
        return name;
    X509_NAME *subject = X509_get_subject_name(certificate);
    // Searching after -1 starts at the first entry; a negative result means there is no common
    // name.
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return {};
    ASN1_STRING *common = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(common)),
                       std::size_t(ASN1_STRING_length(common)));
}

} // namespace server
