/*
 * Judges a routed request and builds the server's plain-text replies, keeping no state between
 * calls. handleRequest checks the route first, then the content type, then the body, and the first
 * failure picks the refusal. When its Decision is not a finished reply, the caller does the work
 * named there and then calls the matching reply function with the outcome.
 */
#include "server/net/http.hpp"

#include "server/base/text.hpp"
#include "server/evidence/receipt.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>

namespace server
{

namespace
{

Reply plainReply(int status, std::string body)
{
    return Reply{status, std::move(body), {}, {}};
}

Decision replyWith(Reply reply)
{
    return Decision{Action::reply, std::move(reply), {}};
}

// True for "application/x-www-form-urlencoded", in any case, with or
// without parameters such as "; charset=UTF-8".
bool isFormType(std::string_view contentType)
{
    // Cutting at ';' can leave a space, as in "application/x-www-form-urlencoded ; charset=UTF-8",
    // so the type is trimmed before it is compared.
    std::string_view mediaType = trimmed(contentType.substr(0, contentType.find(';')));
    return equalsIgnoringCase(mediaType, "application/x-www-form-urlencoded");
}

// A form name or value with its escapes undone; nothing for a '%' that is
// not followed by two hexadecimal digits.
std::optional<std::string> formDecoded(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            // Both digits must exist before they are read: in "a%4" the '%' is at 1 and the size
            // is 3, so 1 + 2 >= 3 refuses it.
            if (at + 2 >= text.size())
                return std::nullopt;
            int high = hexDigitValue(text[at + 1]);
            int low = hexDigitValue(text[at + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            // With the loop's own step this passes the whole escape, so nothing is decoded twice:
            // "%2541" gives "%41", not "A".
            at += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

Reply badReport()
{
    return plainReply(400, "Błędne zgłoszenie: oczekiwano sha256=<64 cyfry szesnastkowe>");
}

} // namespace

std::optional<std::string> parseChecksumForm(std::string_view body)
{
    std::optional<std::string> checksum;
    while (!body.empty()) {
        std::size_t end = std::min(body.find('&'), body.size());
        std::string_view pair = body.substr(0, end);
        // The last field has no '&': for "a=b" end is 3, and removing 4 characters from 3 would be
        // undefined, so the count is capped and the loop ends.
        body.remove_prefix(std::min(end + 1, body.size()));
        if (pair.empty())
            continue; // "a&&b" and a trailing '&' hold no field
        std::size_t equals = std::min(pair.find('='), pair.size());
        std::optional<std::string> name = formDecoded(pair.substr(0, equals));
        // A field without '=' gets an empty value: a bare "sha256" passes the name test and fails
        // the length test after the loop.
        std::optional<std::string> value =
            formDecoded(pair.substr(std::min(equals + 1, pair.size())));
        // The name is compared decoded, so "%73ha256" is accepted. An earlier checksum refuses any
        // further field, even an identical one.
        if (!name || !value || *name != "sha256" || checksum)
            return std::nullopt;
        checksum = std::move(value);
    }
    // Counted after decoding, so an escaped digit such as "%61" counts as one character.
    if (!checksum || checksum->size() != 64)
        return std::nullopt;
    for (char &digit : *checksum) {
        if (hexDigitValue(digit) < 0)
            return std::nullopt;
        // Either case of a digit ends up as the same stored text.
        digit = static_cast<char>(std::tolower(static_cast<unsigned char>(digit)));
    }
    return checksum;
}

Decision handleRequest(const RouteMatch<ReportPath> &route, const Request &request)
{
    switch (route.check) {
    case RouteCheck::unknownPath:
        return replyWith(plainReply(404, "Nie ma takiej strony"));
    case RouteCheck::wrongMethod:
        return replyWith(wrongMethodReply(route.allow));
    case RouteCheck::found:
        break;
    }
    // The caller must keep webhook calls away from here: past the two tests below, every route is
    // treated as a report.
    assert(route.target != ReportPath::smsWebhook);
    if (route.target == ReportPath::health)
        return Decision{Action::checkHealth, {}, {}};
    if (route.target == ReportPath::checkpoint)
        return Decision{Action::showCheckpoint, {}, {}};
    if (!isFormType(request.contentType))
        return replyWith(
            plainReply(415, "Oczekiwano treści typu application/x-www-form-urlencoded"));
    std::optional<std::string> checksum = parseChecksumForm(request.body);
    if (!checksum)
        return replyWith(badReport());
    return Decision{Action::storeReport, {}, std::move(*checksum)};
}

Reply acceptedReply(std::int64_t number, UnixMicros received,
                    std::optional<std::int64_t> deadlineSeconds, std::string_view receiptCode)
{
    // Without a deadline the && stops before the dereference, and no report is called late.
    bool late = deadlineSeconds && !isAtOrBefore(received, *deadlineSeconds);
    std::string body = "Przyjęto " + formatUtcSecond(received) + " UTC" +
                       (late ? " (po terminie)" : "") + ", zgłoszenie nr " + std::to_string(number);
    if (!receiptCode.empty())
        body += "\n" + std::string(receiptLinePrefix) + std::string(receiptCode);
    return plainReply(200, std::move(body));
}

Reply storageFailedReply()
{
    // The last field is the wait in seconds, the one tooManyRequestsReply fills from its argument.
    return Reply{503, "Nie udało się zapisać zgłoszenia; spróbuj ponownie za chwilę", {}, 10};
}

Reply healthReply(bool writable)
{
    if (writable)
        return plainReply(200, "Baza przyjmuje zgłoszenia");
    return Reply{503, "Baza nie przyjmuje zgłoszeń", {}, 10};
}

Reply checkpointReply(std::string published)
{
    if (published.empty())
        return plainReply(404, "Serwer nie podpisał jeszcze punktu kontrolnego dziennika "
                               "(podpisuje go z kluczem potwierdzeń, gdy przybywa zgłoszeń); "
                               "spróbuj ponownie za minutę");
    return plainReply(200, std::move(published));
}

Reply tooManyRequestsReply(std::int64_t retryAfterSeconds)
{
    // The wait goes both into the sentence and into the reply's own field, so the two agree.
    return Reply{429,
                 "Za dużo zapytań z tego adresu; spróbuj ponownie za " +
                     std::to_string(retryAfterSeconds) + " s",
                 {},
                 retryAfterSeconds};
}

Reply bodyTooLargeReply()
{
    return plainReply(413, "Zgłoszenie jest za duże");
}

Reply headersTooLargeReply()
{
    return plainReply(431, "Nagłówki zapytania są za duże");
}

Reply badRequestReply()
{
    return plainReply(400, "Błędne zapytanie HTTP");
}

} // namespace server
