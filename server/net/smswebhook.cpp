/*
 * Decides what becomes of each SMS webhook call and carries it out. handle first has
 * decideWebhookCall check method, signature and body, then charges the call to the signed or the
 * unsigned rate. A decision with nothing to store is answered at once; an SMS goes to the sink,
 * and webhookStoredAnswer turns the sink's outcome into the reply inside the callback. The
 * deciding functions touch no handler state, while counting, journal lines and replies are left to
 * SmsWebhookHandler. Refusals summed up in refusals_ reach the journal through writeDueRefusals
 * and, at the end, writePendingRefusals.
 */
#include "server/net/smswebhook.hpp"

#include "server/base/text.hpp"
#include "server/net/reporthandler.hpp"
#include "server/sms/webhook.hpp"
#include "server/sms/webhooksignature.hpp"

#include <cassert>

namespace server
{

namespace
{

constexpr char logPrefix[] = "webhook SMS: ";

// Leaves `store` and `verified` false: handle then sends `answer` as it is, and decideWebhookCall
// sets `verified` afterwards if the signature was valid.
WebhookDecision answerOnly(Reply reply, WebhookOutcome outcome, std::string logLine = {},
                           std::string refusalReason = {})
{
    WebhookDecision decision;
    decision.answer = {std::move(reply), outcome, std::move(logLine), std::move(refusalReason)};
    return decision;
}

// What a call without a valid signature is summed up under in the journal:
// the kind of fault, without the details that change from call to call.
std::string unsignedReason(WebhookSignatureCheck check, const WebhookCall &call)
{
    switch (check) {
    case WebhookSignatureCheck::valid:
        break;
    case WebhookSignatureCheck::missingHeader:
        // The check has one value for either missing header, so the call itself tells which. When
        // both are missing, X-Signature is the one named.
        return call.signature.empty() ? "401: brak nagłówka X-Signature"
                                      : "401: brak nagłówka X-Timestamp";
    case WebhookSignatureCheck::badTimestamp:
        return "401: X-Timestamp nie jest liczbą sekund";
    case WebhookSignatureCheck::badSignature:
        return "401: X-Signature nie jest HMAC-SHA256";
    case WebhookSignatureCheck::wrongSignature:
        return "401: zły podpis X-Signature";
    case WebhookSignatureCheck::staleTimestamp:
        return "401: X-Timestamp zbyt odległy od zegara serwera";
    case WebhookSignatureCheck::cannotCompute:
        return "401: błąd OpenSSL przy liczeniu HMAC";
    }
    assert(false);
    return "401";
}

Reply plain(int status, std::string body)
{
    return Reply{status, std::move(body), {}, {}};
}

// "+48600100200, 2026-06-22T15:46:11+02:00, zdarzenie Ey6E…" for the journal.
std::string describeCall(const WebhookDecision &decision)
{
    // Sender and source come from outside the server, so both pass through terminalSafe before
    // they reach a log line. The time is shown in the offset the phone sent, not the server's.
    const SmsMessage &message = decision.message;
    return terminalSafe(message.sender) + ", " +
           formatIsoInOffset(message.received, decision.shownOffsetSeconds) + ", " +
           terminalSafe(message.source);
}

// What to do with a body the phone signed.
WebhookDecision decideSignedCall(std::string_view bytes)
{
    WebhookBody body = readWebhookBody(bytes);
    switch (body.kind) {
    case WebhookBodyKind::refused:
        // No refusalReason is given, so journalRefusal writes this line for each such call instead
        // of summing them up. That suits a body that came with a valid signature.
        return answerOnly(
            plain(400, "Błędne zdarzenie webhooka SMS: " + body.reason), WebhookOutcome::badRequest,
            std::string(logPrefix) + "błędne zdarzenie (400), nic nie zapisano: " + body.reason);
    case WebhookBodyKind::otherEvent:
        // Answered 200 although nothing is stored, because the app retries what gets no 2xx. With
        // neither a log line nor a reason, the call leaves no trace in the journal, only in the
        // metrics.
        return answerOnly(plain(200, "Zdarzenie pominięte: serwer zapisuje tylko sms:received"),
                          WebhookOutcome::otherEvent);
    case WebhookBodyKind::smsReceived:
        break;
    }
    WebhookDecision decision;
    decision.store = true;
    SmsMessage &message = decision.message;
    message.sender = std::move(body.message.sender);
    message.received = body.message.received;
    message.text = std::move(body.message.text);
    message.source = webhookSource(body.eventId);
    // Classified before the message is stored; webhookStoredAnswer later reads the resulting
    // `reading` to choose its answer.
    classifySmsMessage(message);
    decision.shownOffsetSeconds = body.message.receivedOffsetSeconds;
    return decision;
}

} // namespace

WebhookDecision decideWebhookCall(const WebhookCall &call, std::string_view key)
{
    // Checked before the signature, so such a call stays unverified and is charged to the unsigned
    // rate. The method is the caller's own text: the log line shows at most its first 20
    // characters, and the refusalReason leaves it out so that different methods are summed up
    // together.
    if (call.method != "POST")
        return answerOnly(Reply{405, "Niedozwolona metoda; użyj POST", "POST", {}},
                          WebhookOutcome::wrongMethod,
                          std::string(logPrefix) + "odrzucono wywołanie (405): metoda " +
                              terminalSafe(call.method.substr(0, 20)) + " zamiast POST",
                          "405: metoda inna niż POST");
    WebhookSignatureVerdict verdict =
        checkWebhookSignature(key, call.body, call.timestamp, call.signature, call.received);
    if (verdict.check != WebhookSignatureCheck::valid)
        return answerOnly(plain(401, "Odrzucono wywołanie webhooka SMS: " + verdict.reason),
                          WebhookOutcome::unauthorized,
                          std::string(logPrefix) + "odrzucono wywołanie (401): " + verdict.reason,
                          unsignedReason(verdict.check, call));
    WebhookDecision decision = decideSignedCall(call.body);
    // Set for whatever decideSignedCall returned, so a signed call with a faulty body or another
    // event still spends the signed allowance.
    decision.verified = true;
    return decision;
}

WebhookAnswer webhookStoredAnswer(const WebhookDecision &decision, const SmsOutcome &outcome)
{
    const SmsMessage &message = decision.message;
    // A failure is looked at first, since `added` and `reportNumber` mean something only once the
    // sink has handled the message without an error. The 503 makes the phone send the message
    // again.
    if (!outcome.error.empty())
        return {Reply{503, "Nie udało się zapisać wiadomości; telefon ponowi próbę", {}, 10},
                WebhookOutcome::unavailable,
                std::string(logPrefix) + "nie zapisano wiadomości (503, telefon ponowi): " +
                    describeCall(decision) + ": " + outcome.error,
                {}};
    // A retry of a stored message ends here, with a 200 so that the phone stops sending it. It
    // counts as known, even when the message is a report.
    if (!outcome.added)
        return {plain(200, "Ta wiadomość jest już zapisana"),
                WebhookOutcome::known,
                std::string(logPrefix) +
                    "wiadomość zapisana już wcześniej: " + describeCall(decision),
                {}};
    if (message.reading == SmsReading::report)
        return {plain(200, "Przyjęto zgłoszenie SMS nr " + std::to_string(outcome.reportNumber)),
                WebhookOutcome::report,
                std::string(logPrefix) + "zgłoszenie nr " + std::to_string(outcome.reportNumber) +
                    ": " + message.sha256 + " od " + describeCall(decision),
                {}};
    std::string reading = describeSmsMessage(message);
    return {plain(200, "Zapisano wiadomość: " + reading),
            WebhookOutcome::notReport,
            std::string(logPrefix) + reading + ": " + describeCall(decision),
            {}};
}

Reply webhookTooLargeReply()
{
    return plain(413, "Treść wywołania webhooka SMS jest za duża (najwięcej " +
                          std::to_string(maxWebhookBodySize) + " bajtów)");
}

SmsWebhookHandler::SmsWebhookHandler(std::string key, ReportSink &sink, Metrics *metrics,
                                     unsigned ipv6Prefix)
    : key_(std::move(key)), sink_(sink), metrics_(metrics),
      signedRate_(webhookRatePerMinute, ipv6Prefix),
      unsignedRate_(unsignedWebhookRatePerMinute, ipv6Prefix), refusals_(logPrefix)
{
}

void SmsWebhookHandler::count(WebhookOutcome outcome, UnixMicros now)
{
    if (metrics_)
        metrics_->countWebhookCall(outcome, now);
}

void SmsWebhookHandler::journalRefusal(const WebhookAnswer &answer, const std::string &address,
                                       UnixMicros now)
{
    // Without a reason to sum up under, the line is written for each call, or not at all when it
    // is empty.
    if (answer.refusalReason.empty()) {
        if (!answer.logLine.empty())
            writeLogLine(answer.logLine + " (od " + address + ")");
        return;
    }
    // note records the refusal under its reason and tells whether this one is to be written out in
    // full now; the others show up in the summaries.
    if (refusals_.note(answer.refusalReason, address, now))
        writeLogLine(answer.logLine + " (od " + address + ")");
}

void SmsWebhookHandler::handle(const HttpRequest &request, const std::string &address,
                               Respond respond)
{
    WebhookCall call{request.method, request.body, request.header("X-Timestamp"),
                     request.header("X-Signature"), request.received};
    // The signature before the rate: it tells the phone's calls from anyone
    // else's, so that others behind its address spend an allowance of their
    // own.
    WebhookDecision decision = decideWebhookCall(call, key_);
    RateLimiter &rate = decision.verified ? signedRate_ : unsignedRate_;
    // Zero lets the call go on; any other value is the wait passed to tooManyRequestsReply. The
    // decision is dropped here, so even a valid SMS over the rate is not stored, and the 429
    // leaves it to the phone to retry.
    if (std::int64_t wait = rate.take(address, request.received)) {
        count(WebhookOutcome::rateLimited, request.received);
        std::string what =
            decision.verified ? "podpisanych wywołań" : "wywołań bez ważnego podpisu";
        journalRefusal({{},
                        WebhookOutcome::rateLimited,
                        std::string(logPrefix) + "odrzucono wywołanie (429): za dużo " + what +
                            " z jednego adresu",
                        "429: za dużo " + what},
                       address, request.received);
        // A client over its rate that kept its connection would still hold a slot.
        HttpResponse refusal = toResponse(tooManyRequestsReply(wait));
        refusal.close = true;
        return respond(std::move(refusal));
    }
    if (!decision.store) {
        WebhookAnswer &answer = decision.answer;
        count(answer.outcome, request.received);
        journalRefusal(answer, address, request.received);
        return respond(toResponse(std::move(answer.reply)));
    }
    // A copy, because the callback below takes `decision` with it and still needs its message for
    // the journal line.
    SmsMessage message = decision.message;
    // The reply waits for the sink's outcome. The callback owns `decision` and `respond` and uses
    // nothing of `request`, but it holds `this`, so the handler must live until the sink has run
    // it.
    sink_.submitSms(std::move(message), [this, decision = std::move(decision),
                                         respond = std::move(respond)](const SmsOutcome &outcome) {
        WebhookAnswer answer = webhookStoredAnswer(decision, outcome);
        // Counted before the answer goes out, as the writer counts its commits.
        count(answer.outcome, currentUnixMicros());
        writeLogLine(answer.logLine);
        respond(toResponse(std::move(answer.reply)));
    });
}

void SmsWebhookHandler::writeDueRefusals(UnixMicros now)
{
    std::vector<std::string> lines = refusals_.due(now);
    if (!lines.empty())
        writeLogLines(lines);
}

void SmsWebhookHandler::writePendingRefusals()
{
    // drain takes what is pending whether or not its minute is over, unlike due. A refusal noted
    // after this call would need another one to be summed up.
    std::vector<std::string> lines = refusals_.drain();
    if (!lines.empty())
        writeLogLines(lines);
}

HttpResponse SmsWebhookHandler::refuseTooLarge(UnixMicros now)
{
    // Only counted and answered: no signature is checked, no rate is charged and no journal line
    // is written on this path.
    count(WebhookOutcome::tooLarge, now);
    return toResponse(webhookTooLargeReply());
}

} // namespace server
