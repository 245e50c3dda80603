// A private Ed25519 key held ready to sign many texts, for the receipts the
// writer signs at every commit: libsodium's expanded form of the key (its
// seed and public half), made once. Ed25519 signs deterministically, so its
// signatures are byte for byte those OpenSSL makes with the same key
// (keys.hpp's signText), in less than half of OpenSSL 3.0's time on this
// project's machines. The key's bytes are wiped when it goes.
#pragma once

#include "server/evidence/keys.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace server
{

struct SigningKeyMade;

// `key`'s private half made ready to sign; refused for a public key alone.
SigningKeyMade makeSigningKey(const KeyHandle &key);

class SigningKey
{
public:
    SigningKey(const SigningKey &other) = delete;
    SigningKey &operator=(const SigningKey &other) = delete;
    SigningKey(SigningKey &&other) noexcept;
    SigningKey &operator=(SigningKey &&other) noexcept;
    ~SigningKey();

    // The 64-byte signature of `text`.
    std::string sign(std::string_view text) const;

private:
    friend SigningKeyMade makeSigningKey(const KeyHandle &key);
    SigningKey() = default;

    std::array<unsigned char, 64> secret_{}; // seed, then public half
};

struct SigningKeyMade {
    std::optional<SigningKey> key; // none on failure
    std::string error;             // why not, in Polish; empty when made
};

} // namespace server
