/*
 * Wraps the port's handler and asks held_ anew for each POST or health check, so a hold starts or
 * ends with the next request; refusals and body limits come from the wrapped handler even during a
 * hold.
 */
#include "server/net/heldreports.hpp"

#include "server/net/http.hpp"
#include "server/net/router.hpp"

namespace server
{

HeldReports::HeldReports(HttpHandler &reports, HoldReason held)
    : reports_(reports), held_(std::move(held))
{
}

void HeldReports::handle(const HttpRequest &request, Respond respond)
{
    // The query is cut so that "/healthz?x=1" is still a health check; without a '?', find gives
    // npos and substr keeps the whole target.
    std::string_view path = request.target.substr(0, request.target.find('?'));
    // held_ comes last, so other requests never call it.
    if ((request.method == "POST" || path == healthPath) && !held_().empty())
        return respond(heldReply());
    reports_.handle(request, std::move(respond));
}

HttpResponse HeldReports::refuse(RequestProblem problem, std::string_view target)
{
    return reports_.refuse(problem, target);
}

std::size_t HeldReports::bodyLimit(std::string_view target, std::size_t usual) const
{
    return reports_.bodyLimit(target, usual);
}

std::size_t HeldReports::largestBodyLimit(std::size_t usual) const
{
    return reports_.largestBodyLimit(usual);
}

HttpResponse heldReply()
{
    // No Retry-After: it lasts until an organizer acts, not a few seconds.
    return toResponse(Reply{503,
                            "Serwer wstrzymał przyjmowanie zgłoszeń: świadek dziennika zgłosił "
                            "niezgodność. Zgłoszenia nie przyjęto; spróbuj później albo powiadom "
                            "organizatorów",
                            {},
                            {}});
}

} // namespace server
