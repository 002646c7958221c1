#pragma once
// The event channel's side of the task manager: the three handlers that turn compression events
// into broadcasts, and the GET /ws route that takes a connection over.

#include "vorlin/task/task_image.hpp"
#include "vorlin/task/task_manager.hpp"
#include "vorlin/util/error.hpp"
#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/ws/hub.hpp"

namespace vorlin::web::ws {

// protocol::event::kCompressStart {"id"}
void OnCompressStart(Hub& hub, const task::ImagePtr& image);
// protocol::event::kCompressSuccess {"compressed_size","id"}, and "distance" when measured
void OnCompressSuccess(Hub& hub, const task::ImagePtr& image);
// protocol::event::kCompressFailed {"error","id"}
void OnCompressFailed(Hub& hub, const task::ImagePtr& image, const Error& err);

// Installs the three handlers, broadcasting on `hub`, into `manager`. Called once at start,
// before the server accepts requests; the hub must outlive the manager.
void InstallEventHandlers(task::TaskManager& manager, Hub& hub);

// GET /ws: takes the connection over, answers the handshake on it and, once upgraded, serves the
// client on `hub` as the connection's coroutine until it goes. Runs inline (it only computes).
void WebSocket(Context& ctx, Hub& hub);

}  // namespace vorlin::web::ws
