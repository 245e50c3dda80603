// Which of a port's handlers a request goes to, decided from its method and
// path alone, and its answers as the listener sends them. A port lists its
// paths, each with the methods it takes and the largest body it may send;
// a path it does not list is 404 whatever the method, a listed one asked
// with a method it does not take is 405 with the methods it does. The
// listener knows no path: each port's handler routes with its own table.
#pragma once

#include "server/net/handler.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

// A finished answer. The body is one Polish line without a line feed.
struct Reply {
    int status = 200;
    std::string body;
    std::string allow;                      // the Allow header, for 405
    std::optional<std::int64_t> retryAfter; // seconds, for 429 and 503
};

// `reply` as the listener sends it.
HttpResponse toResponse(Reply reply);

// 405 for a method other than those in `allow` ("GET, HEAD"): named first
// is the one to use.
Reply wrongMethodReply(std::string_view allow);

// True when `method` is one of `methods` ("GET, HEAD"), as sent: methods
// are case-sensitive.
bool isMethodIn(std::string_view method, std::string_view methods);

// One of a port's paths, and which of its handlers takes it. The views
// must outlive the router (the paths are the ports' constants).
template <typename Target> struct Route {
    std::string_view path; // as a request's target must name it, whole
    Target target;
    // The methods it takes, as an Allow header lists them; empty when its
    // handler takes every method and judges it itself.
    std::string_view methods;
    std::optional<std::size_t> bodyLimit; // none: the listener's usual
};

enum class RouteCheck {
    found,       // the path's handler takes the request
    unknownPath, // 404
    wrongMethod, // 405, with the path's methods in `allow`
};

template <typename Target> struct RouteMatch {
    RouteCheck check = RouteCheck::unknownPath;
    Target target{};        // the path's, unless it is unknown
    std::string_view allow; // the path's methods, unless it is unknown
};

template <typename Target> class Router
{
public:
    explicit Router(std::vector<Route<Target>> routes) : routes_(std::move(routes))
    {
        for (auto at = routes_.begin(); at != routes_.end(); ++at) {
            assert(at->path.starts_with('/'));
            // A second route for a path would never be reached.
            assert(std::none_of(routes_.begin(), at, [&](const Route<Target> &before) {
                return before.path == at->path;
            }));
        }
    }

    RouteMatch<Target> match(std::string_view method, std::string_view path) const
    {
        const Route<Target> *route = find(path);
        if (!route)
            return {};
        bool taken = route->methods.empty() || isMethodIn(method, route->methods);
        return {taken ? RouteCheck::found : RouteCheck::wrongMethod, route->target, route->methods};
    }

    // The handler that takes `path`, whatever the method; none for a path
    // not listed.
    std::optional<Target> targetOf(std::string_view path) const
    {
        const Route<Target> *route = find(path);
        return route ? std::optional<Target>(route->target) : std::nullopt;
    }

    // The largest body a request for `path` may have.
    std::size_t bodyLimit(std::string_view path, std::size_t usual) const
    {
        const Route<Target> *route = find(path);
        return route && route->bodyLimit ? *route->bodyLimit : usual;
    }

    // The largest that bodyLimit gives for any path.
    std::size_t largestBodyLimit(std::size_t usual) const
    {
        std::size_t largest = usual;
        for (const Route<Target> &route : routes_)
            largest = std::max(largest, route.bodyLimit.value_or(usual));
        return largest;
    }

private:
    const Route<Target> *find(std::string_view path) const
    {
        auto route = std::find_if(routes_.begin(), routes_.end(),
                                  [path](const Route<Target> &r) { return r.path == path; });
        return route == routes_.end() ? nullptr : &*route;
    }

    std::vector<Route<Target>> routes_;
};

} // namespace server
