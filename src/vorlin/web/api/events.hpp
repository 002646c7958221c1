#pragma once
// The event channel's side of the task manager: the handlers that turn compression events and
// the library's changes into broadcasts, and the GET /ws route that takes a connection over.

#include <string>
#include <string_view>
#include <vector>

#include "vorlin/task/task_image.hpp"
#include "vorlin/task/task_manager.hpp"
#include "vorlin/task/watcher.hpp"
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
// A known result taken, to the clients that asked for it (protocol::event::kUnchangedEvents).
void OnCompressUnchanged(Hub& hub, const task::ImagePtr& image);
// A run of known results taken: for each image in turn its start, its unchanged (to the clients
// that asked) and its success, the same events as the three handlers above make, broadcast
// together (Hub::BroadcastAll) without a log line each: the task manager's line for each known
// result ("[task] compress === <path> <output> <size>") says all they would. Clients that asked
// for protocol::event::kKnownEvents get instead one kCompressKnown for the run,
// {"results":[{"compressed_size","id"}...]} with "distance" where measured.
void OnKnownResults(Hub& hub, const std::vector<task::ImagePtr>& images);

// The library's changes, to the clients that asked for them (protocol::event::kLibraryEvents):
// kImagesAdded {"files":[...]} as the /include answer lists them, kImagesRemoved,
// kImagesRestored and kCompressQueued {"ids":[...]}. Nothing is made while nobody asked.
void OnImagesAdded(Hub& hub, const std::vector<task::ImagePtr>& images);
void OnLibraryIds(Hub& hub, std::string_view kind, const std::vector<std::string>& ids);

// What watched folders do, to the clients that asked for it (protocol::event::kWatchEvents):
// kWatchQueued {"files":[...],"watch"} and kWatchEnded {"error","id","path"}.
void OnWatchQueued(Hub& hub, const task::Watcher::Watch& watch,
                   const std::vector<task::ImagePtr>& images);
void OnWatchEnded(Hub& hub, const task::Watcher::Watch& watch, const std::string& why);
// The watcher's callbacks, broadcasting on `hub`, which must outlive the watcher.
task::Watcher::Callbacks WatchEventHandlers(Hub& hub);

// Installs the compression handlers and the library's, broadcasting on `hub`, into `manager`.
// Called once at start, before the server accepts requests; the hub must outlive the manager.
void InstallEventHandlers(task::TaskManager& manager, Hub& hub);

// The groups of events a client asks for in the handshake's query ("events=library,watch"; a
// comma-separated list, of which only the groups this server has count).
std::vector<std::string> EventGroups(const Target& target);

// GET /ws: takes the connection over, answers the handshake on it and, once upgraded, serves the
// client on `hub` as the connection's coroutine until it goes, with the groups it asked for.
// Runs inline (it only computes).
void WebSocket(Context& ctx, Hub& hub);

}  // namespace vorlin::web::ws
