#pragma once
// Dispatch: an admitted request to the answer its route gives.
//
// The request's raw path is matched against the route table (router.hpp). A path one trailing
// "/" away from a route is answered with the redirect to it (301 for GET, 307 otherwise; the
// query kept); a path matching nothing with 404 "404 page not found". A matched handler gets its
// path parameters and runs on the connection's I/O thread or on the worker pool, as its route
// asks, under failure recovery (recovery.hpp): whatever it throws becomes a 500 answer and a
// failure report.

#include <boost/asio/awaitable.hpp>

#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/recovery.hpp"
#include "vorlin/web/http/router.hpp"
#include "vorlin/web/http/worker_pool.hpp"

namespace vorlin::web {

// What a dispatched request needs from the server: references to parts that outlive it.
struct Dispatcher {
    const Router& router;
    WorkerPool& workers;
    const ReportSink& failureReport;
};

// Leaves the request's answer in `ctx` (or its hand-over, see Context::Upgrade). Returns false for
// a redirect, which gets no access log line.
boost::asio::awaitable<bool> Dispatch(Dispatcher dispatcher, Context& ctx);

}  // namespace vorlin::web
