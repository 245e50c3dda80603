#include "server/net/router.hpp"

namespace server
{

HttpResponse toResponse(Reply reply)
{
    HttpResponse response;
    response.status = reply.status;
    response.body = std::move(reply.body);
    if (!reply.allow.empty())
        response.headers.emplace_back("Allow", std::move(reply.allow));
    if (reply.retryAfter)
        response.headers.emplace_back("Retry-After", std::to_string(*reply.retryAfter));
    return response;
}

} // namespace server
