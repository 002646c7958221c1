#pragma once
// What the connections of one server share with it (the server's own part, the I/O threads and
// the acceptors, stays in server.cpp). Fixed before the first connection is served and only read
// after, so connections on different threads use it without locks; the Server owns it, and it
// outlives every connection.

#include <algorithm>

#include "vorlin/web/http/access_log.hpp"
#include "vorlin/web/http/admission.hpp"
#include "vorlin/web/http/dispatch.hpp"
#include "vorlin/web/http/router.hpp"
#include "vorlin/web/http/server.hpp"
#include "vorlin/web/http/worker_pool.hpp"

namespace vorlin::web {

struct ServerState {
    ServerState(Router r, ServerSettings s, unsigned ioThreads)
        : router(std::move(r)),
          settings(std::move(s)),
          accessLog(settings.colour),
          admission{settings.token, true, settings.allowedOrigins, settings.publicPaths},
          workers(settings.workerThreads > 0 ? settings.workerThreads
                                             : std::clamp(2 * ioThreads, 4u, 32u)) {}

    Dispatcher dispatcher() { return {router, workers, settings.failureReport}; }

    const Router router;
    const ServerSettings settings;
    const AccessLog accessLog;
    AdmissionRules admission;  // its loopbackOnly is set by Listen, before any connection
    WorkerPool workers;        // handlers that may block, file reads
};

}  // namespace vorlin::web
