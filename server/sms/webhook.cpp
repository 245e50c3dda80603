#include "server/sms/webhook.hpp"

#include "server/base/text.hpp"
#include "server/sms/sources.hpp"
#include "server/sms/zone.hpp"

#include <boost/json.hpp>

#include <optional>
#include <variant>

namespace server
{

namespace
{

namespace json = boost::json;

constexpr char smsReceived[] = "sms:received";

WebhookBody refused(std::string reason)
{
    WebhookBody body;
    body.reason = std::move(reason);
    return body;
}

// The document in `bytes`, or why it is not one.
std::variant<json::value, std::string> parseJson(std::string_view bytes)
{
    json::error_code error;
    json::stream_parser parser;
    std::size_t used = parser.write(bytes.data(), bytes.size(), error);
    if (!error)
        parser.finish(error);
    if (error == json::error::incomplete)
        return std::string("treść urywa się przed końcem dokumentu JSON");
    if (error)
        return "treść nie jest poprawnym dokumentem JSON: błąd w bajcie " +
               std::to_string(used + 1) + " z " + std::to_string(bytes.size());
    return parser.release();
}

// The JSON type of `value` in Polish, for saying what came in place of what.
std::string describeJsonType(const json::value &value)
{
    switch (value.kind()) {
    case json::kind::null:
        return "null";
    case json::kind::bool_:
        return "wartością logiczną";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
        return "liczbą";
    case json::kind::string:
        return "napisem";
    case json::kind::array:
        return "tablicą";
    case json::kind::object:
        return "obiektem";
    }
    return "czymś innym";
}

// A string field's text, or why there is none.
struct StringField {
    std::string text;
    std::string problem; // empty when read
};

// The string field `key` of `object`; `name` is its path, for the reason.
StringField stringField(const json::object &object, std::string_view key, const std::string &name)
{
    const json::value *value = object.if_contains(key);
    if (value == nullptr)
        return {{}, "brak pola " + name};
    if (!value->is_string())
        return {{},
                "pole " + name + " jest " + describeJsonType(*value) + ", a powinno być napisem"};
    return {std::string(value->get_string()), {}};
}

// Why `text`, from the field `name`, cannot be stored as it would be shown;
// empty when it can. The parser already refused ill-formed UTF-8 and lone
// surrogates, but "\u0000" is a valid escape.
std::string checkNoNul(std::string_view text, const std::string &name)
{
    if (text.find('\0') != std::string_view::npos)
        return "pole " + name + " zawiera znak NUL, którego nie da się pokazać";
    return {};
}

// The sender: payload.sender, or payload.phoneNumber from versions without it.
StringField readSender(const json::object &payload)
{
    const json::value *sender = payload.if_contains("sender");
    if (sender != nullptr && !sender->is_null())
        return stringField(payload, "sender", "payload.sender");
    return stringField(payload, "phoneNumber", "payload.phoneNumber");
}

// Reads payload of an sms:received event into `body`; false, with the
// reason set, when it can't be taken.
bool readReceivedSms(const json::object &event, WebhookBody &body)
{
    const json::value *payloadValue = event.if_contains("payload");
    if (payloadValue == nullptr) {
        body.reason = "brak pola payload";
        return false;
    }
    if (!payloadValue->is_object()) {
        body.reason =
            "pole payload jest " + describeJsonType(*payloadValue) + ", a powinno być obiektem";
        return false;
    }
    const json::object &payload = payloadValue->get_object();

    StringField text = stringField(payload, "message", "payload.message");
    StringField sender = readSender(payload);
    StringField receivedAt = stringField(payload, "receivedAt", "payload.receivedAt");
    for (const StringField *field : {&text, &sender, &receivedAt}) {
        if (!field->problem.empty()) {
            body.reason = field->problem;
            return false;
        }
    }
    WebhookSms &message = body.message;
    message.text = storedSmsText(text.text);
    message.sender = std::move(sender.text);
    const std::string &time = receivedAt.text;

    std::string unstorable = checkNoNul(message.text, "payload.message");
    if (unstorable.empty())
        unstorable = checkNoNul(message.sender, "payload.sender");
    if (unstorable.empty() && message.sender.empty())
        unstorable = "brak nadawcy";
    if (!unstorable.empty()) {
        body.reason = unstorable;
        return false;
    }
    std::optional<ZonedMicros> received = parseZonedMicros(time);
    if (!received) {
        body.reason = "czas payload.receivedAt „" + terminalSafe(time) +
                      "” nie jest czasem ISO 8601 z przesunięciem, np. "
                      "2024-06-22T15:46:11.000+02:00";
        return false;
    }
    if (std::string reason = checkMessageYear(time, received->time); !reason.empty()) {
        body.reason = reason;
        return false;
    }
    message.received = received->time;
    message.receivedOffsetSeconds = received->utcOffsetSeconds;
    message.reading = readSmsText(message.text);
    return true;
}

} // namespace

WebhookBody readWebhookBody(std::string_view bytes)
{
    // JSON is UTF-8; checked first to say so rather than call it bad JSON.
    if (!isValidUtf8(bytes))
        return refused("treść nie jest tekstem UTF-8");
    std::variant<json::value, std::string> parsed = parseJson(bytes);
    if (const std::string *reason = std::get_if<std::string>(&parsed))
        return refused(*reason);
    const json::value &document = std::get<json::value>(parsed);
    if (!document.is_object())
        return refused("dokument JSON jest " + describeJsonType(document) +
                       ", a powinien być obiektem zdarzenia");
    const json::object &event = document.get_object();

    StringField name = stringField(event, "event", "event");
    StringField id = stringField(event, "id", "id");
    for (const StringField *field : {&name, &id}) {
        if (!field->problem.empty())
            return refused(field->problem);
    }
    WebhookBody body;
    body.eventName = std::move(name.text);
    body.eventId = std::move(id.text);
    if (body.eventId.empty()) {
        body.reason = "pole id jest puste";
        return body;
    }
    if (std::string reason = checkNoNul(body.eventId, "id"); !reason.empty()) {
        body.reason = reason;
        return body;
    }
    if (body.eventName != smsReceived) {
        body.kind = WebhookBodyKind::otherEvent;
        return body;
    }
    if (readReceivedSms(event, body))
        body.kind = WebhookBodyKind::smsReceived;
    return body;
}

std::string webhookSource(std::string_view eventId)
{
    return "webhook, zdarzenie " + std::string(eventId);
}

} // namespace server
