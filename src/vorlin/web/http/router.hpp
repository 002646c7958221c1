#pragma once
// The route table: method plus path pattern to handler.
//
// A pattern is a path whose segments are literal ("info") or named (":id", standing for exactly
// one non-empty segment). Matching is exact and case-sensitive. The only correction offered is
// the trailing slash: a path that matches a route of the same method once a trailing "/" is
// removed or added is answered with a redirect to that route's path.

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
    const Handler* handler = nullptr;                         // Found
    Runs runs = Runs::OnWorker;                               // Found
    std::vector<std::pair<std::string, std::string>> params;  // Found: name (without ":"), value
    std::string redirectPath;                                 // Redirect: the route's path
    int redirectStatus = 0;  // Redirect: 301 for GET, 307 for every other method
};

class Router {
  public:
    // Adds a route; a later route with the same method and pattern replaces the earlier one.
    void Handle(std::string method, std::string pattern, Handler handler,
                Runs runs = Runs::OnWorker);
    void Get(std::string pattern, Handler handler, Runs runs = Runs::OnWorker) {
        Handle("GET", std::move(pattern), std::move(handler), runs);
    }
    void Post(std::string pattern, Handler handler, Runs runs = Runs::OnWorker) {
        Handle("POST", std::move(pattern), std::move(handler), runs);
    }

    // `rawPath` is the request path without the query, still %-encoded: it is split into
    // segments first and each segment is decoded after, so an encoded "/" (a registered file
    // path used in place of an image ID) stays within its segment. The redirect path is in the
    // same raw form.
    RouteMatch Match(std::string_view method, std::string_view rawPath) const;

    // "METHOD pattern" for each route, in the order added (for diagnostics).
    std::vector<std::string> Describe() const;

  private:
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<std::string> segments;
        Handler handler;
        Runs runs;
    };
    const Route* Find(std::string_view method, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* params) const;

    std::vector<Route> routes_;
};

}  // namespace vorlin::web
