// The byte-level jobs of the evidence: SHA-256, and the two text forms that
// signatures travel in. Base32 (RFC 4648, A-Z and 2-7) for the receipt code a
// contestant may have to type from a photograph: one case, no 0/O or 1/l to
// confuse. Base64 (RFC 4648, with padding) for the checkpoint, which is only
// ever copied, and which coreutils' `base64 -d` reads.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace server
{

// SHA-256 as the process's OpenSSL gives it, fetched once: EVP_sha256()
// fetches it again, under a lock, at every digest, which costs half of
// hashing a receipt's text. Null when OpenSSL has none (every digest
// made with it then fails).
const EVP_MD *sha256Method();

// The 32-byte SHA-256 digest of `bytes`.
std::string sha256Digest(std::string_view bytes);

// `bytes` in base32, upper case, without padding (callers pick lengths that
// need none: a multiple of 5 bytes).
std::string base32Encode(std::string_view bytes);

// The bytes of base32 `text`: either case; '0' read as 'O' and '1' as 'I',
// the letters they are mistaken for. Nothing when a character is outside the
// alphabet or the length leaves stray bits.
std::optional<std::string> base32Decode(std::string_view text);

// `bytes` in base64 with padding.
std::string base64Encode(std::string_view bytes);

// The bytes of padded base64 `text`; nothing when it is not that.
std::optional<std::string> base64Decode(std::string_view text);

} // namespace server
