#pragma once
// The route table of the server: which handler answers which method and path.

#include <string>

#include "vorlin/task/task_manager.hpp"
#include "vorlin/task/watcher.hpp"
#include "vorlin/web/http/router.hpp"
#include "vorlin/web/http/ws/hub.hpp"

namespace vorlin::web {

// The page and what only it uses.
struct PageSettings {
    // The page is served (vorlin_ui=1 and an access token): its files under /app/ and the
    // transfer routes exist. Otherwise none of them does.
    bool served = false;
    std::string cacheDir;  // where uploads and downloads go
};

// The handlers act on `manager` and `watcher` and serve the event channel on `hub`; all are made
// at start-up and must outlive the server that holds the table.
Router BuildRoutes(task::TaskManager& manager, task::Watcher& watcher, ws::Hub& hub,
                   const PageSettings& page = {});

}  // namespace vorlin::web
