// The contestants' port while a witness's alarm holds it: a witness saw
// another history of the log than this server's database (a rollback, a
// second server, a fork), so a report stored now might be numbered and
// receipted in a history the witnesses will not cosign. Until the organizer
// has checked and restarted serve, every POST (a report, an SMS) and every
// health check is answered 503 with a Polish line saying so; everything
// else (the published checkpoint) still reaches the port's own handler.
#pragma once

#include "server/net/handler.hpp"

#include <functional>
#include <string>

namespace server
{

// Why the port is held, empty while it is not.
using HoldReason = std::function<std::string()>;

class HeldReports : public HttpHandler
{
public:
    // Answers with `reports` (which must outlive it) while `held` is empty.
    HeldReports(HttpHandler &reports, HoldReason held);

    void handle(const HttpRequest &request, Respond respond) override;
    HttpResponse refuse(RequestProblem problem, std::string_view target) override;
    std::size_t bodyLimit(std::string_view target, std::size_t usual) const override;
    std::size_t largestBodyLimit(std::size_t usual) const override;

private:
    HttpHandler &reports_;
    HoldReason held_;
};

// The 503 a held port answers: the contestant is told the report was not
// taken and to try again later; the organizers see why on the status page.
HttpResponse heldReply();

} // namespace server
