#pragma once
// The route table of the server: which handler answers which method and path.

#include "vorlin/task/task_manager.hpp"
#include "vorlin/web/http/router.hpp"
#include "vorlin/web/http/ws/hub.hpp"

namespace vorlin::web {

// The handlers act on `manager` and serve the event channel on `hub`; both are made at start-up
// and must outlive the server that holds the table.
Router BuildRoutes(task::TaskManager& manager, ws::Hub& hub);

}  // namespace vorlin::web
