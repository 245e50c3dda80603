// Reading the events that the Android app SMS Gateway for Android
// (android-sms-gateway) posts to its webhook as each SMS arrives, so that a
// message from the phone is read into the same values import-sms reads from
// a backup or an inbox.
//
// The app's documentation (docs/features/webhooks.md) and source give the
// body as one JSON object:
//   {"deviceId": "...", "event": "sms:received", "id": "Ey6ECgOkVVFjz3CL48B8C",
//    "payload": {"messageId": "...", "message": "text", "sender": "+48...",
//                "recipient": "+48..." or null, "phoneNumber": "+48...",
//                "simNumber": 1, "receivedAt": "2024-06-22T15:46:11.000+07:00"},
//    "webhookId": "..."}
// - `id` names the event and stays the same in every retry of it;
//   `payload.messageId` is made from the text and is not unique.
// - The sender is `payload.sender` in versions from February 2026 on, which
//   keep `payload.phoneNumber` beside it (deprecated); older versions send
//   `payload.phoneNumber` alone.
// - `payload.receivedAt` is the time the network stamped on the message (its
//   first part's, for a long one), written by Gson as
//   yyyy-MM-dd'T'HH:mm:ss.SSSXXX in the phone's zone: milliseconds and an
//   offset, "Z" for UTC. Before Android 7 the app writes the zone's standard
//   offset even in summer time, an hour off: the phone must have Android 7 or
//   later.
// - A long (multipart) SMS comes as one event with its parts joined.
// - Other events (sms:sent, sms:delivered, sms:failed, sms:data-received,
//   mms:received, system:ping) carry no text to keep.
//
// JSON is read with Boost.JSON, from the Boost the server already builds
// with: no new package and, compiled in (sms/boostjson.cpp), no new library
// at run time; it reports failures as error codes rather than exceptions,
// refuses ill-formed UTF-8 and lone surrogates in strings, and limits the
// nesting depth.
#pragma once

#include "server/base/clock.hpp"
#include "server/sms/smstext.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace server
{

// The largest webhook body worth reading: a long SMS of ten parts (1530
// characters) even with every character escaped as \uXXXX, plus the rest of
// the event. A report itself fits in one part.
inline constexpr std::size_t maxWebhookBodySize = 16 * 1024;

enum class WebhookBodyKind {
    refused,     // not an event the server can take: `reason` says why
    smsReceived, // an SMS: `message` holds it
    otherEvent,  // a well-formed event of another kind, nothing to keep
};

// One received SMS, in the values import-sms stores for a message.
struct WebhookSms {
    std::string sender;            // as the phone shows it, such as "+48600100200"
    UnixMicros received = 0;       // payload.receivedAt
    int receivedOffsetSeconds = 0; // the phone's offset in payload.receivedAt, for showing
    std::string text;              // UTF-8, no NUL
    SmsTextReading reading;        // readSmsText(text)
};

struct WebhookBody {
    WebhookBodyKind kind = WebhookBodyKind::refused;
    std::string eventId;   // "id", when read: the same in every retry of the event
    std::string eventName; // "event", when read, such as "sms:received"
    WebhookSms message;    // for smsReceived
    std::string reason;    // for refused: a Polish line, such as "brak pola payload.message"
};

// Reads one webhook body, the bytes as they came. Takes an event of any
// kind that has a string `event` and a non-empty string `id`; of
// sms:received it also reads the message, and refuses a body that is not
// UTF-8 or not JSON, a missing field, a field of another JSON type than the
// app sends, a receivedAt that is not ISO 8601 with an offset or falls
// outside the years 2000-2099, an empty sender and a NUL in the text or the
// sender (import-sms refuses the same).
WebhookBody readWebhookBody(std::string_view body);

// The source stored with a message that came through the webhook, in place
// of import-sms's file and line: "webhook, zdarzenie Ey6ECgOkVVFjz3CL48B8C".
std::string webhookSource(std::string_view eventId);

} // namespace server
