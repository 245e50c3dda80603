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

Reply wrongMethodReply(std::string_view allow)
{
    assert(!allow.empty());
    std::string_view first = allow.substr(0, allow.find(','));
    return Reply{405, "Niedozwolona metoda; użyj " + std::string(first), std::string(allow), {}};
}

bool isMethodIn(std::string_view method, std::string_view methods)
{
    while (!methods.empty()) {
        std::size_t comma = std::min(methods.find(','), methods.size());
        if (methods.substr(0, comma) == method)
            return true;
        methods.remove_prefix(std::min(comma + 1, methods.size()));
        while (methods.starts_with(' '))
            methods.remove_prefix(1);
    }
    return false;
}

} // namespace server
