// libFuzzer target for the bodies and headers of webhook calls from the SMS
// gateway app on the organizers' phone. The signature is checked before a
// body is read, but the body reader must hold even for a phone that sends
// something unexpected, and the header checks face anyone on the Internet.
// The input is taken as a body, and split at its first two line feeds as
// X-Timestamp, X-Signature and a body. Whatever the bytes, a message read is
// one import-sms could store (UTF-8 without NUL, a sender, a year it
// accepts, the text classified by readSmsText), a refusal says why in
// UTF-8, and no call passes without a timestamp near the clock and 64 hex
// digits of signature. The port's decision on the call stores a message
// only when both the signature and the body pass, and otherwise answers
// with one of its refusals in UTF-8.

#include "fuzz_check.hpp"
#include "server/base/text.hpp"
#include "server/net/smswebhook.hpp"
#include "server/sms/webhook.hpp"
#include "server/sms/webhooksignature.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace server;

namespace
{

// 1999-12-31T00:00:00Z and 2100-01-02T00:00:00Z: the years 2000-2099 as
// written, in any offset.
constexpr UnixMicros earliest = 946598400LL * 1'000'000, latest = 4102531200LL * 1'000'000;
constexpr UnixMicros now = 1719045975LL * 1'000'000;

void checkBody(std::string_view bytes)
{
    WebhookBody read = readWebhookBody(bytes);
    switch (read.kind) {
    case WebhookBodyKind::refused:
        FUZZ_CHECK(!read.reason.empty() && isValidUtf8(read.reason));
        return;
    case WebhookBodyKind::otherEvent:
        FUZZ_CHECK(read.reason.empty());
        FUZZ_CHECK(read.eventName != "sms:received" && !read.eventId.empty());
        return;
    case WebhookBodyKind::smsReceived:
        break;
    }
    const WebhookSms &message = read.message;
    FUZZ_CHECK(read.reason.empty() && !read.eventId.empty());
    FUZZ_CHECK(isValidUtf8(message.text) && isValidUtf8(message.sender));
    FUZZ_CHECK(message.text.find('\0') == std::string::npos);
    FUZZ_CHECK(message.sender.find('\0') == std::string::npos && !message.sender.empty());
    FUZZ_CHECK(message.received >= earliest && message.received < latest);
    SmsTextReading again = readSmsText(message.text);
    FUZZ_CHECK(message.reading.reading == again.reading && message.reading.sha256 == again.sha256 &&
               message.reading.statedTime == again.statedTime);
}

void checkCall(std::string_view input)
{
    std::size_t first = input.find('\n');
    std::size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
    if (second == std::string_view::npos)
        return;
    std::string_view timestamp = input.substr(0, first);
    std::string_view signature = input.substr(first + 1, second - first - 1);
    std::string_view body = input.substr(second + 1);
    WebhookSignatureVerdict verdict =
        checkWebhookSignature("g7Yc1-tKq0pZ", body, timestamp, signature, now);
    FUZZ_CHECK(verdict.reason.empty() == (verdict.check == WebhookSignatureCheck::valid));
    FUZZ_CHECK(isValidUtf8(verdict.reason));
    if (verdict.check == WebhookSignatureCheck::valid) {
        FUZZ_CHECK(signature.size() == 64);
        FUZZ_CHECK(!timestamp.empty() && timestamp.size() <= 12);
    }
    checkBody(body);

    WebhookDecision decision =
        decideWebhookCall({"POST", body, timestamp, signature, now}, "g7Yc1-tKq0pZ");
    bool signedSms = verdict.check == WebhookSignatureCheck::valid &&
                     readWebhookBody(body).kind == WebhookBodyKind::smsReceived;
    FUZZ_CHECK(decision.store == signedSms);
    if (decision.store) {
        const SmsMessage &message = decision.message;
        FUZZ_CHECK(message.source.starts_with("webhook, zdarzenie "));
        SmsTextReading reading = readSmsText(message.text);
        FUZZ_CHECK(message.reading == reading.reading && message.sha256 == reading.sha256);
    } else {
        const Reply &reply = decision.answer.reply;
        FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 401);
        FUZZ_CHECK(isValidUtf8(reply.body) && !reply.body.empty());
        FUZZ_CHECK((reply.status == 401) == (verdict.check != WebhookSignatureCheck::valid));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    checkBody(input);
    checkCall(input);
    return 0;
}
