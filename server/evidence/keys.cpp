/*
 * Creates, stores, loads and identifies Ed25519 keys, and signs and verifies text with them. Both
 * loaders read the file through readKeyFile, parse the PEM and pass the result through
 * onlyEd25519, so neither returns a key of another type. Failures come back as a message, an empty
 * string, a null handle or false, never as an exception of this code's own. OpenSSL's error queue
 * is emptied on failure, because it is shared by everything on the thread. Signatures are made
 * over the text itself, without a separate digest step.
 */
#include "server/evidence/keys.hpp"

#include "server/base/file.hpp"
#include "server/base/keyfile.hpp"
#include "server/base/oserror.hpp"
#include "server/base/text.hpp"
#include "server/evidence/encoding.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server
{

void FreeKey::operator()(evp_pkey_st *key) const
{
    EVP_PKEY_free(key);
}

namespace
{

// A key file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t maxKeyFileBytes = 64 * 1024;
constexpr std::size_t signatureBytes = 64;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// `error` is empty when the file was read; only then do the permissions and group describe it.
struct FileText {
    std::string text;
    std::string error;
    mode_t permissions = 0;
    gid_t group = 0;
};

FileText readKeyFile(const std::string &path)
{
    WholeFile file = readWholeFile(AT_FDCWD, path, maxKeyFileBytes, true);
    if (file.failure == ReadFailure::none)
        return {std::move(file.bytes), {}, file.permissions, file.group};
    // A missing file gets its own plain message, as does a directory below; the remaining failures
    // are worded by describeReadFailure.
    if ((file.failure == ReadFailure::cannotOpen || file.failure == ReadFailure::symbolicLink) &&
        file.systemError == ENOENT)
        return {{}, "plik nie istnieje"};
    if (file.failure == ReadFailure::notRegular && S_ISDIR(file.fileType))
        return {{}, "to katalog, nie plik"};
    return {{}, describeReadFailure(file, maxKeyFileBytes)};
}

LoadedKey keyError(const std::string &path, const std::string &reason)
{
    ERR_clear_error(); // the queue is per thread; leave nothing for TLS to misread
    return {nullptr, "nie można wczytać klucza z " + path + ": " + reason};
}

// Refuses a key of another type, naming the type it is.
LoadedKey onlyEd25519(KeyHandle key, const std::string &path)
{
    if (EVP_PKEY_is_a(key.get(), "ED25519"))
        return {std::move(key), {}};
    // The name belongs to the key, which this function's parameter keeps alive until the message
    // is built. It can be null, hence the fallback.
    const char *type = EVP_PKEY_get0_type_name(key.get());
    return keyError(path, std::string("to klucz ") + (type ? type : "innego rodzaju") +
                              ", a potwierdzenia podpisuje się kluczem Ed25519 "
                              "(zglos-serwer keygen)");
}

// The pass phrase callback: never asks anyone, only notes that a key wanted one.
int refusePassPhrase(char *, int, int, void *asked)
{
    *static_cast<bool *>(asked) = true;
    // A negative result makes OpenSSL give up on the key. Without this callback its default one
    // would prompt at the terminal and could block a server.
    return -1;
}

} // namespace

LoadedKey generateKey()
{
    KeyHandle key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        ERR_clear_error();
        return {nullptr, "OpenSSL nie utworzył klucza Ed25519"};
    }
    return {std::move(key), {}};
}

std::string writePrivateKey(const KeyHandle &key, const std::string &path)
{
    // Memory that OpenSSL clears when it is freed: the PEM is the secret.
    Bio bio(BIO_new(BIO_s_secmem()), &BIO_free);
    // Written without a cipher or pass phrase, since loadPrivateKey refuses an encrypted key.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        ERR_clear_error();
        return "OpenSSL nie zapisał klucza w PEM";
    }
    char *data = nullptr;
    // `data` points into the BIO's own memory, so `bio` must live until the write is done.
    long size = BIO_get_mem_data(bio.get(), &data);
    // O_EXCL makes the test for an existing file and the creation one step, so two runs cannot
    // both create it. Mode 0600 applies from creation, leaving no moment when others could open
    // the file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return "plik " + path +
                   " już istnieje; klucza nie nadpisuję (potwierdzenia nim podpisane "
                   "sprawdza się tylko nim)";
        return "nie można utworzyć pliku " + path + ": " + describeSystemError(errno);
    }
    bool written = writeWhole(fd, std::string_view(data, static_cast<std::size_t>(size)));
    // Saved at once, because the calls below may overwrite errno before the message is made.
    int writeError = errno;
    // Success is reported only after the data has been flushed to the disk, as a lost key cannot
    // be made again.
    if (written && fsync(fd) != 0) {
        written = false;
        writeError = errno;
    }
    // The descriptor is closed in every case, but a close error counts only if nothing failed
    // earlier, so the first cause is the one reported.
    if (close(fd) != 0 && written) {
        written = false;
        writeError = errno;
    }
    if (!written) {
        unlink(path.c_str()); // no half a key left behind to be taken for one
        return "nie można zapisać pliku " + path + ": " + describeSystemError(writeError);
    }
    return {};
}

LoadedKey loadPrivateKey(const std::string &path)
{
    FileText file = readKeyFile(path);
    if (!file.error.empty())
        return keyError(path, file.error);
    // Judges the permissions that came with the read itself. A key others can get at is refused
    // before it is parsed, and its text is wiped on this path too.
    if (std::string exposed =
            describeKeyFileExposure(file.permissions, file.group, ::getegid(),
                                    "podpisze fałszywe potwierdzenie albo punkt kontrolny");
        !exposed.empty()) {
        OPENSSL_cleanse(file.text.data(), file.text.size());
        return keyError(path, exposed);
    }
    // The BIO reads file.text in place without copying it, so the wipe must come after parsing. It
    // comes before the test of `key`, so that success and failure both pass through it.
    Bio bio(BIO_new_mem_buf(file.text.data(), static_cast<int>(file.text.size())), &BIO_free);
    bool askedForPassPhrase = false;
    KeyHandle key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassPhrase, &askedForPassPhrase));
    OPENSSL_cleanse(file.text.data(), file.text.size());
    // The flag set by refusePassPhrase tells an encrypted key from a file that holds no private
    // key.
    if (!key)
        return keyError(path, askedForPassPhrase
                                  ? "klucz jest zaszyfrowany hasłem; podaj klucz bez hasła"
                                  : "to nie jest klucz prywatny w PEM");
    return onlyEd25519(std::move(key), path);
}

LoadedKey loadPublicKey(const std::string &path)
{
    // Permissions are not looked at here, and the text is not wiped: a public key is no secret.
    FileText file = readKeyFile(path);
    if (!file.error.empty())
        return keyError(path, file.error);
    Bio bio(BIO_new_mem_buf(file.text.data(), static_cast<int>(file.text.size())), &BIO_free);
    KeyHandle key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return keyError(path, "to nie jest klucz publiczny w PEM "
                              "(blok „-----BEGIN PUBLIC KEY-----”)");
    return onlyEd25519(std::move(key), path);
}

std::string publicKeyPem(const KeyHandle &key)
{
    Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    char *data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string rawPublicKey(const KeyHandle &key)
{
    unsigned char raw[32];
    // Goes in as the room available and comes back as the length written; anything but 32 bytes is
    // refused.
    std::size_t rawSize = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &rawSize) != 1 || rawSize != sizeof raw) {
        ERR_clear_error();
        return {};
    }
    return std::string(reinterpret_cast<const char *>(raw), rawSize);
}

// OpenSSL refuses a length other than 32 bytes for this type, so a wrong size gives a null handle,
// which the caller must test for.
KeyHandle publicKeyFromRaw(std::string_view raw)
{
    KeyHandle key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char *>(raw.data()),
                                              raw.size()));
    if (!key)
        ERR_clear_error();
    return key;
}

// Hashes the 32 raw bytes, not the PEM, so line ends in a key file do not matter. A private key
// and its public key give the same 64 digits, as rawPublicKey reads the public half of either.
std::string keyIdentifier(const KeyHandle &key)
{
    std::string raw = rawPublicKey(key);
    if (raw.empty())
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(raw.data(), raw.size(), digest, &digestSize, sha256Method(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return hexDigits(std::string_view(reinterpret_cast<const char *>(digest), digestSize));
}

std::string keyFingerprint(std::string_view identifier)
{
    std::string fingerprint;
    // Shows the first 16 characters in groups of four: "0123456789abcdef..." becomes "0123 4567
    // 89ab cdef". A shorter identifier, as a pasted checkpoint may hold, is shown as far as it
    // goes.
    for (std::size_t i = 0; i < 16 && i < identifier.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            fingerprint += ' ';
        fingerprint += identifier[i];
    }
    return fingerprint;
}

std::string signText(const KeyHandle &key, std::string_view text)
{
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(signatureBytes, '\0');
    std::size_t size = signature.size();
    // No digest is named because Ed25519 does its own hashing, and it needs the whole text in a
    // single call. `size` goes in as the buffer's room and must come back as exactly 64.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(text.data()), text.size()) != 1 ||
        size != signatureBytes) {
        ERR_clear_error();
        return {};
    }
    return signature;
}

bool verifyText(const KeyHandle &key, std::string_view text, std::string_view signature)
{
    if (signature.size() != signatureBytes)
        return false;
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // EVP_DigestVerify returns 1 for a match, and 0 or a negative number otherwise. Comparing with
    // 1 keeps an error from passing as true.
    bool genuine =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char *>(text.data()),
                         text.size()) == 1;
    // Cleared whatever the outcome, since a signature that does not match can leave entries in the
    // queue as well.
    ERR_clear_error();
    return genuine;
}

} // namespace server
