// Telling the phone's webhook calls from forged ones. SMS Gateway for
// Android signs each call with a key the organizer copies from the app
// (Settings → Webhooks → Signing Key) into a file the server alone reads:
//   X-Timestamp: the Unix time in seconds when the call was made (each retry
//                gets a new one)
//   X-Signature: HMAC-SHA256 under the key (its UTF-8 bytes) of the raw body
//                followed by the X-Timestamp value, in lowercase hex
// (docs/features/webhooks.md and the app's PayloadSingingPlugin). A call is
// taken only when the signature matches, compared in constant time, and its
// timestamp is within 5 minutes of the server's clock, so that a recorded
// call can be neither replayed later nor re-dated.
#pragma once

#include "server/base/clock.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace server
{

// How far a call's X-Timestamp may be from the server's clock, either way.
inline constexpr std::int64_t maxWebhookClockSkewSeconds = 5 * 60;

enum class WebhookSignatureCheck {
    valid,
    missingHeader,  // X-Signature or X-Timestamp is absent or empty
    badTimestamp,   // X-Timestamp is not a number of seconds
    badSignature,   // X-Signature is not 64 hexadecimal digits
    wrongSignature, // not the HMAC of this body and timestamp under the key
    staleTimestamp, // rightly signed, but X-Timestamp is too far from now
    cannotCompute,  // OpenSSL failed to compute the HMAC
};

struct WebhookSignatureVerdict {
    WebhookSignatureCheck check = WebhookSignatureCheck::wrongSignature;
    std::string reason; // a Polish line; empty when valid
};

// Checks one call: `timestamp` and `signature` are the values of its
// X-Timestamp and X-Signature headers (empty when absent), `now` the
// server's clock. The signature is checked before the time, so that a
// stale timestamp is only ever reported for a call the phone really made
// (a replay, or a phone whose clock is off).
WebhookSignatureVerdict checkWebhookSignature(std::string_view key, std::string_view body,
                                              std::string_view timestamp,
                                              std::string_view signature, UnixMicros now);

struct WebhookKey {
    std::string key;   // the shared key, when read
    std::string error; // a Polish line saying why it was not taken; empty when read
};

// The shared key in the file `path`: its content less one final line feed.
// Refused when the file can't be read, holds no key, holds a key the app
// could not have (not UTF-8, or with a control character such as the CR of
// a file saved with Windows line ends), or when others than the service may
// read or write it (base/keyfile.hpp).
WebhookKey readWebhookKey(const std::string &path);

} // namespace server
