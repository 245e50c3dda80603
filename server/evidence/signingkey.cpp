/*
 * Expands an Ed25519 private key held by OpenSSL into libsodium's 64-byte secret key and signs
 * texts with it. makeSigningKey pulls out the 32-byte seed and expands it; the result then moves
 * to its owner, and sign needs nothing more from OpenSSL. Key bytes are overwritten wherever they
 * would be left behind: in the seed buffer, in a moved-from object and at destruction.
 */
#include "server/evidence/signingkey.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <utility>

namespace server
{

SigningKey::SigningKey(SigningKey &&other) noexcept : secret_(other.secret_)
{
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

SigningKey &SigningKey::operator=(SigningKey &&other) noexcept
{
    // Without this test a self-move would wipe the only copy of the key.
    if (this != &other) {
        secret_ = other.secret_;
        sodium_memzero(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

SigningKey::~SigningKey()
{
    sodium_memzero(secret_.data(), secret_.size());
}

std::string SigningKey::sign(std::string_view text) const
{
    std::string signature(crypto_sign_ed25519_BYTES, '\0');
    crypto_sign_ed25519_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                                 reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                                 secret_.data());
    return signature;
}

SigningKeyMade makeSigningKey(const KeyHandle &key)
{
    // crypto_sign_ed25519_seed_keypair writes this many bytes into secret_.
    static_assert(crypto_sign_ed25519_SECRETKEYBYTES == sizeof(SigningKey::secret_));
    // Safe to call from any thread, as often as wanted.
    if (sodium_init() < 0)
        return {std::nullopt, "biblioteka libsodium nie daje się uruchomić"};
    std::array<unsigned char, crypto_sign_ed25519_SEEDBYTES> seed{};
    std::size_t size = seed.size();
    std::array<unsigned char, crypto_sign_ed25519_PUBLICKEYBYTES> publicHalf{};
    SigningKey made;
    // The chain stops at the first failure, so a null handle never reaches OpenSSL.
    bool ok =
        key && EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &size) == 1 &&
        size == seed.size() &&
        crypto_sign_ed25519_seed_keypair(publicHalf.data(), made.secret_.data(), seed.data()) == 0;
    ERR_clear_error();
    sodium_memzero(seed.data(), seed.size());
    if (!ok)
        return {std::nullopt, "klucz nie jest prywatnym kluczem Ed25519"};
    return {std::move(made), {}};
}

} // namespace server
