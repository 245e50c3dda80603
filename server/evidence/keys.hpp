// The Ed25519 keys that sign receipts and checkpoints, through OpenSSL's EVP
// interface: making one, keeping the private key in a PEM file only its
// owner reads, reading the keys back, and naming a public key.
//
// A key is named two ways. Its identifier is the 64 lowercase hexadecimal
// digits of SHA-256 over the raw 32-byte public key (the last 32 bytes of its
// DER form); the signed texts carry it. Its fingerprint, to read out or print
// in an announcement, is the identifier's first 16 digits in groups of four:
// "3f2a 9c01 77be 04d1".
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st; // OpenSSL's EVP_PKEY

namespace server
{

struct FreeKey {
    void operator()(evp_pkey_st *key) const;
};

// An Ed25519 key: a private one (which also holds the public half) or a
// public one alone.
using KeyHandle = std::unique_ptr<evp_pkey_st, FreeKey>;

struct LoadedKey {
    KeyHandle key;     // null on failure
    std::string error; // why not, in Polish; empty when loaded
};

// A new private key from the system's random source.
LoadedKey generateKey();

// Writes `key`'s private half to `path` as PEM (PKCS #8), a new file of mode
// 0600 flushed to disk. An existing file (or a link) at `path` is never
// overwritten. Gives why not, in Polish, or an empty text.
std::string writePrivateKey(const KeyHandle &key, const std::string &path);

// The private key in the PEM file `path`; refused when it is not Ed25519,
// is encrypted or is not a private key, or when others than the service may
// read or change the file (base/keyfile.hpp): whoever knows it signs
// receipts and checkpoints no appeal could tell from genuine ones.
LoadedKey loadPrivateKey(const std::string &path);

// The public key in the PEM file `path` (a "PUBLIC KEY" block); refused
// when it is not Ed25519.
LoadedKey loadPublicKey(const std::string &path);

// `key`'s public half as a "PUBLIC KEY" PEM block, ending with a line feed.
std::string publicKeyPem(const KeyHandle &key);

// The 32 bytes of `key`'s Ed25519 public half; empty when OpenSSL fails.
std::string rawPublicKey(const KeyHandle &key);

// The Ed25519 public key of the 32 bytes `raw`; null when they are not one.
KeyHandle publicKeyFromRaw(std::string_view raw);

// The 64 hexadecimal digits that name `key` in signed texts.
std::string keyIdentifier(const KeyHandle &key);

// "3f2a 9c01 77be 04d1": the first 16 digits of `identifier`, grouped.
std::string keyFingerprint(std::string_view identifier);

// The 64-byte Ed25519 signature of `text` by the private `key`; empty when
// OpenSSL fails (it does not for a loaded Ed25519 key).
std::string signText(const KeyHandle &key, std::string_view text);

// True when `signature` is `key`'s signature of `text`.
bool verifyText(const KeyHandle &key, std::string_view text, std::string_view signature);

} // namespace server
