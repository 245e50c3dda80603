// The SMS webhook of the contestants' port (POST /api/v1/sms): the calls the
// phone's SMS gateway app makes as each SMS arrives. A call is taken only
// with a valid signature; its message is read and classified by the code
// import-sms uses, and stored through the same sink as the HTTPS reports,
// answered 2xx only after the commit, so that the app keeps and retries
// whatever was not stored. Turned on by serve's --sms-webhook-key; the
// path has its own body limit and its own rates for each address, so the
// report path's stay as they are: the signature is checked first, and calls
// without a valid one have an allowance apart from the signed calls', so
// that a flood from the phone's own public address (a shared NAT, the
// venue's Wi-Fi) never holds up the phone. Such refusals, which anyone can
// cause, reach the journal through a RefusalJournal.
#pragma once

#include "server/metrics/metrics.hpp"
#include "server/net/handler.hpp"
#include "server/net/http.hpp"
#include "server/net/ratelimit.hpp"
#include "server/net/refusaljournal.hpp"
#include "server/sms/message.hpp"
#include "server/store/sink.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace server
{

inline constexpr std::string_view smsWebhookPath = "/api/v1/sms";

// The phone makes one call a message, and a retry now and then: a burst of
// reports at the deadline fits in a minute's allowance of signed calls.
inline constexpr std::int64_t webhookRatePerMinute = 600;
// Calls from one address whose signature does not verify: a misconfigured
// phone shows its error in the journal long before this, while a forger's
// flood is slowed to what costs the server nothing (an HMAC is microseconds).
inline constexpr std::int64_t unsignedWebhookRatePerMinute = 600;

// The parts of a call the decision needs, the headers as sent (empty when
// missing).
struct WebhookCall {
    std::string_view method;
    std::string_view body;
    std::string_view timestamp; // X-Timestamp
    std::string_view signature; // X-Signature
    UnixMicros received = 0;    // when the call was read
};

// An answer to a call with what it counts as, and a line for the journal
// (none when empty).
struct WebhookAnswer {
    Reply reply;
    WebhookOutcome outcome = WebhookOutcome::badRequest;
    std::string logLine;
    // For a refusal that anyone could cause (no valid signature, a wrong
    // method): what it is summed up under in the journal, the same for
    // every such call; empty when `logLine` is written for each call.
    std::string refusalReason;
};

struct WebhookDecision {
    bool verified = false;      // the signature is valid: the phone made the call
    bool store = false;         // store `message`, then answer with webhookStoredAnswer
    WebhookAnswer answer;       // when there is nothing to store
    SmsMessage message;         // to store: classified, its source the event
    int shownOffsetSeconds = 0; // the phone's offset, for showing the message's time
};

// Decides what to do with one call under the shared `key`: 405 for a
// method other than POST, 401 without a valid signature and timestamp, 400
// for a body that is no readable event, 200 for an event of another kind;
// an SMS is to be stored. Says whether the call is the phone's.
WebhookDecision decideWebhookCall(const WebhookCall &call, std::string_view key);

// The answer once the sink has handled a decision's message: 200 when it is
// stored now or was before (a retry), 503 when it could not be stored.
WebhookAnswer webhookStoredAnswer(const WebhookDecision &decision, const SmsOutcome &outcome);

// The answer to a body over maxWebhookBodySize.
Reply webhookTooLargeReply();

// Takes the webhook's calls for the report port's handler.
class SmsWebhookHandler
{
public:
    // `sink` and `metrics` (which may be null) must outlive the handler.
    SmsWebhookHandler(std::string key, ReportSink &sink, Metrics *metrics,
                      unsigned ipv6Prefix = defaultIpv6Prefix);

    // Answers a call from the client `address` (as the report port records it).
    void handle(const HttpRequest &request, const std::string &address, Respond respond);

    // The answer to a call whose body is over the limit.
    HttpResponse refuseTooLarge(UnixMicros now);

    // Writes to the journal the summaries of refused calls whose minute is
    // over at `now`; serve calls it every few seconds.
    void writeDueRefusals(UnixMicros now);
    // Writes every summary still pending: once no call comes any more.
    void writePendingRefusals();

private:
    void count(WebhookOutcome outcome, UnixMicros now);
    void journalRefusal(const WebhookAnswer &answer, const std::string &address, UnixMicros now);

    std::string key_;
    ReportSink &sink_;
    Metrics *metrics_;
    RateLimiter signedRate_;
    RateLimiter unsignedRate_;
    RefusalJournal refusals_;
};

} // namespace server
