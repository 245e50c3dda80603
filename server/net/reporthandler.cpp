#include "server/net/reporthandler.hpp"

#include "server/base/text.hpp"
#include "server/net/address.hpp"
#include "server/sms/webhook.hpp"

#include <algorithm>
#include <cassert>

namespace server
{

namespace net = boost::asio;

Router<ReportPath> reportRoutes(bool webhook)
{
    std::vector<Route<ReportPath>> routes{
        {checksumPath, ReportPath::checksum, "POST", {}},
        {healthPath, ReportPath::health, "GET, HEAD", {}},
        {checkpointPath, ReportPath::checkpoint, "GET, HEAD", {}}};
    if (webhook)
        routes.push_back({smsWebhookPath, ReportPath::smsWebhook, {}, maxWebhookBodySize});
    return Router<ReportPath>(std::move(routes));
}

ReportHandler::ReportHandler(ReportPort port, ReportSink &sink, RateLimiter &rateLimiter,
                             Metrics *metrics, SmsWebhookHandler *webhook)
    : port_(std::move(port)), sink_(sink), rateLimiter_(rateLimiter), metrics_(metrics),
      webhook_(webhook), routes_(reportRoutes(webhook != nullptr))
{
}

void ReportHandler::handle(const HttpRequest &request, Respond respond)
{
    std::string address = clientAddress(request.peer, request.forwardedFor, port_.trustedProxies);
    RouteMatch<ReportPath> route = routes_.match(request.method, request.target);
    // Its route takes every method, and is listed only when the webhook is on.
    if (route.check == RouteCheck::found && route.target == ReportPath::smsWebhook) {
        assert(webhook_);
        return webhook_->handle(request, address, std::move(respond));
    }
    // A client over its rate that kept its connection would still hold a slot.
    if (std::int64_t wait = rateLimiter_.take(address, request.received)) {
        if (metrics_)
            metrics_->countRateRefusal();
        HttpResponse refusal = toResponse(tooManyRequestsReply(wait));
        refusal.close = true;
        return respond(std::move(refusal));
    }
    Decision decision =
        handleRequest(route, {request.method, request.target, request.contentType, request.body});
    switch (decision.action) {
    case Action::reply:
        return respond(toResponse(std::move(decision.reply)));
    case Action::storeReport:
        return store(std::move(decision.sha256), address, request.received, std::move(respond));
    case Action::checkHealth:
        return sink_.checkHealth([respond = std::move(respond)](bool writable) {
            respond(toResponse(healthReply(writable)));
        });
    case Action::showCheckpoint:
        return respond(
            toResponse(checkpointReply(port_.checkpoint ? port_.checkpoint() : std::string())));
    }
}

void ReportHandler::store(std::string sha256, const std::string &address, UnixMicros received,
                          Respond respond)
{
    NewReport report{std::move(sha256), received, address, Channel::https};
    sink_.submit(
        std::move(report), [respond = std::move(respond), received,
                            deadline = port_.deadlineSeconds](const StoreOutcome &outcome) {
            respond(toResponse(outcome.error.empty() ? acceptedReply(outcome.number, received,
                                                                     deadline, outcome.receiptCode)
                                                     : storageFailedReply()));
        });
}

HttpResponse ReportHandler::refuse(RequestProblem problem, std::string_view target)
{
    switch (problem) {
    case RequestProblem::bodyTooLarge:
        if (routes_.targetOf(target) == ReportPath::smsWebhook) {
            assert(webhook_);
            return webhook_->refuseTooLarge(currentUnixMicros());
        }
        return toResponse(bodyTooLargeReply());
    case RequestProblem::headersTooLarge:
        return toResponse(headersTooLargeReply());
    case RequestProblem::badHttp:
        break;
    }
    return toResponse(badRequestReply());
}

std::size_t ReportHandler::bodyLimit(std::string_view target, std::size_t usual) const
{
    return routes_.bodyLimit(target, usual);
}

std::size_t ReportHandler::largestBodyLimit(std::size_t usual) const
{
    return routes_.largestBodyLimit(usual);
}

std::string clientAddress(const net::ip::address &peer, std::string_view forwardedFor,
                          const std::vector<net::ip::address> &trusted)
{
    net::ip::address own = unmapped(peer);
    if (std::find(trusted.begin(), trusted.end(), own) == trusted.end())
        return own.to_string();
    std::string_view last =
        forwardedFor.substr(std::min(forwardedFor.size(), forwardedFor.rfind(',') + 1));
    boost::system::error_code error;
    net::ip::address forwarded = net::ip::make_address(trimmed(last), error);
    return error ? own.to_string() : unmapped(forwarded).to_string();
}

} // namespace server
