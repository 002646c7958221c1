#pragma once
// The route table: method plus path pattern to handler.
//
// A pattern is a path whose segments are literal ("info") or named (":id", standing for exactly
// one non-empty segment). Matching is exact and case-sensitive. The only correction offered is
// the trailing slash: a path that matches a route of the same method once a trailing "/" is
// removed or added is answered with a redirect to that route's path.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlin::web {

class Context;
using Handler = std::function<void(Context&)>;

// Where a handler runs. A handler that may block (a lock held across a disk scan, a file read, a
// tool) runs on the server's worker pool; one that only computes runs on the connection's own
// I/O thread and saves the hand-over.
enum class Runs { OnWorker, Inline };

struct RouteMatch {
    enum class Kind { NotFound, Found, Redirect };
    Kind kind = Kind::NotFound;
    const Handler* handler = nullptr;  // Found
    Runs runs = Runs::OnWorker;        // Found
    std::uint64_t bodyLimit = 0;       // Found: the route's own body limit; 0: the server's
    std::vector<std::pair<std::string, std::string>> params;  // Found: name (without ":"), value
    std::string redirectPath;                                 // Redirect: the route's path
    int redirectStatus = 0;  // Redirect: 301 for GET, 307 for every other method
};

class Router {
  public:
    // Adds a route; a later route with the same method and pattern replaces the earlier one.
    // `bodyLimit` is the most a request body of this route may hold; 0 leaves it to the server
    // (its limit for every other route stays as it is).
    void Handle(std::string method, std::string pattern, Handler handler,
                Runs runs = Runs::OnWorker, std::uint64_t bodyLimit = 0);
    void Get(std::string pattern, Handler handler, Runs runs = Runs::OnWorker) {
        Handle("GET", std::move(pattern), std::move(handler), runs);
    }
    void Post(std::string pattern, Handler handler, Runs runs = Runs::OnWorker,
              std::uint64_t bodyLimit = 0) {
        Handle("POST", std::move(pattern), std::move(handler), runs, bodyLimit);
    }

    // `rawPath` is the request path without the query, still %-encoded: it is split into
    // segments first and each segment is decoded after, so an encoded "/" (a registered file
    // path used in place of an image ID) stays within its segment. The redirect path is in the
    // same raw form.
    RouteMatch Match(std::string_view method, std::string_view rawPath) const;

    // The largest body limit a route was given (0 when none was).
    std::uint64_t LargestBodyLimit() const;

    // "METHOD pattern" for each route, in the order added (for diagnostics).
    std::vector<std::string> Describe() const;

  private:
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        Handler handler;
        Runs runs;
        std::uint64_t bodyLimit;
    };
    const Route* Find(std::string_view method, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* params) const;

    std::vector<Route> routes_;
};

}  // namespace vorlin::web
