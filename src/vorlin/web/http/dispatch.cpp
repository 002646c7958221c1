/*
 * Matches a request's raw path against the route table and leaves the outcome in the context: a
 * redirect, a 404 or whatever the handler sets. A matched handler runs inside RunRecovered, either
 * directly in this coroutine or through the worker pool.
 */
#include "vorlin/web/http/dispatch.hpp"

#include "vorlin/web/http/url.hpp"

namespace vorlin::web {
namespace {

// The router's redirect to the cleaned path, with the request's query kept.
StringResponse RedirectAnswer(const RouteMatch& match, const Target& target) {
    StringResponse redirect;
    redirect.result(static_cast<unsigned>(match.redirectStatus));
    std::string location = EscapePath(match.redirectPath);
    // Tests presence, not content: a query that is there but empty still adds the "?".
    if (target.query) location += "?" + *target.query;
    redirect.set(http::field::location, location);
    return redirect;
}

}  // namespace

boost::asio::awaitable<bool> Dispatch(Dispatcher dispatcher, Context& ctx) {
    RouteMatch match = dispatcher.router.Match(ctx.request().method_string(), ctx.RawPath());
    switch (match.kind) {
        case RouteMatch::Kind::Redirect:
            ctx.SetResponse(RedirectAnswer(match, ctx.target()));
            co_return false;
        case RouteMatch::Kind::NotFound:
            ctx.Text(404, "text/plain", "404 page not found");
            co_return true;
        case RouteMatch::Kind::Found:
            break;
    }
    for (auto& [name, value] : match.params) ctx.SetParam(std::move(name), std::move(value));
    if (match.runs == Runs::Inline) {
        RunRecovered(ctx, *match.handler, dispatcher.failureReport);
    } else {
        // The captured references stay valid because `match` and `dispatcher` live in the
        // coroutine frame, which is held while it is suspended here.
        co_await OnWorker(dispatcher.workers,
                          [&] { RunRecovered(ctx, *match.handler, dispatcher.failureReport); });
    }
    co_return true;
}

}  // namespace vorlin::web
