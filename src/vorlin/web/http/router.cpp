/*
 * Keeps the routes in a list and finds the one for a method and a raw path. Handle cuts each
 * pattern into segments once; Find cuts the request path the same way, decodes the pieces and
 * compares them in order, and the route added first wins. Match asks Find for the path as given,
 * then for the path with its trailing slash added or removed. The handler pointer in a match
 * points into the list, so adding a route while a match is in use can leave it dangling.
 */
#include "vorlin/web/http/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <optional>

#include "vorlin/web/http/url.hpp"

namespace vorlin::web {
namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> Segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (true) {
        const size_t slash = path.find('/');
        // With no slash left, substr takes the whole rest. At least one segment is pushed in every
        // case, so an empty path gives {""} just as "/" does.
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, Handler handler, Runs runs,
                    std::uint64_t bodyLimit) {
    std::vector<std::string> segments;
    // Copies the views into strings of their own, because `pattern` is moved away below.
    for (std::string_view s : Segments(pattern)) segments.emplace_back(s);
    // A replaced route keeps its place in the list and so its precedence. Patterns are compared as
    // text: "/a/:id" and "/a/:name" are two routes, and the earlier one answers.
    for (Route& route : routes_) {
        if (route.method == method && route.pattern == pattern) {
            route.handler = std::move(handler);
            route.runs = runs;
            route.bodyLimit = bodyLimit;
            return;
        }
    }
    routes_.push_back({std::move(method), std::move(pattern), std::move(segments),
                       std::move(handler), runs, bodyLimit});
}

const Router::Route* Router::Find(std::string_view method, std::string_view rawPath,
                                  std::vector<std::pair<std::string, std::string>>* params) const {
    if (rawPath.empty() || rawPath.front() != '/') return nullptr;
    // Split first, decode each segment after: "%2F" inside a segment stays part of it. Paths of
    // a few short segments, the usual, are held without allocating.
    boost::container::small_vector<std::string, 8> segments;
    for (std::string_view rest = rawPath.substr(1);;) {
        const size_t slash = rest.find('/');
        std::optional<std::string> decoded = PercentDecode(rest.substr(0, slash));
        // One segment that cannot be decoded makes the whole path match nothing.
        if (!decoded) return nullptr;
        segments.push_back(std::move(*decoded));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    for (const Route& route : routes_) {
        // The count tells "/a" from "/a/": the first has one segment, the second has two, the last
        // of them empty.
        if (route.method != method || route.segments.size() != segments.size()) continue;
        bool matches = true;
        for (size_t i = 0; i < segments.size() && matches; ++i) {
            const std::string& want = route.segments[i];
            if (!want.empty() && want.front() == ':') {
                matches = !segments[i].empty();
            } else {
                matches = want == segments[i];
            }
        }
        if (!matches) continue;
        // Filled only once the whole route has matched, so a route that fits halfway leaves no
        // values behind. Null means the caller wants only to know whether a route exists.
        if (params != nullptr) {
            params->clear();
            for (size_t i = 0; i < segments.size(); ++i) {
                const std::string& want = route.segments[i];
                if (!want.empty() && want.front() == ':') {
                    params->emplace_back(want.substr(1), segments[i]);
                }
            }
        }
        return &route;
    }
    return nullptr;
}

RouteMatch Router::Match(std::string_view method, std::string_view path) const {
    RouteMatch match;
    if (const Route* route = Find(method, path, &match.params)) {
        match.kind = RouteMatch::Kind::Found;
        match.handler = &route->handler;
        match.runs = route->runs;
        match.bodyLimit = route->bodyLimit;
        return match;
    }
    std::string other(path);
    // The size test keeps "/" from shrinking to an empty path; it becomes "//" instead.
    if (other.size() > 1 && other.back() == '/') {
        other.pop_back();
    } else {
        other.push_back('/');
    }
    if (Find(method, other, nullptr) != nullptr) {
        match.kind = RouteMatch::Kind::Redirect;
        match.redirectPath = std::move(other);
        // 307 makes the client repeat the same method and body, while after a 301 many clients
        // turn a POST into a GET.
        match.redirectStatus = method == "GET" ? 301 : 307;
    }
    return match;
}

std::uint64_t Router::LargestBodyLimit() const {
    std::uint64_t largest = 0;
    // Routes that leave the limit to the server hold 0 and so never raise the result.
    for (const Route& route : routes_) largest = std::max(largest, route.bodyLimit);
    return largest;
}

std::vector<std::string> Router::Describe() const {
    std::vector<std::string> out;
    for (const Route& route : routes_) out.push_back(route.method + " " + route.pattern);
    return out;
}

}  // namespace vorlin::web
