#pragma once
// The watched-folder endpoints. A watch is written {"id","option":{"format","keepDates","measure",
// "outputDir"},"path"}; a refusal is {"error":"..."} with 400 (not an absolute path, not a
// folder), 404 (does not exist), 409 (inside or around a watched folder) or 503 (the system's
// limit of watches, naming the setting to raise). A body that fails to decode is answered as
// by the image endpoints (400, empty).

#include "vorlin/task/watcher.hpp"
#include "vorlin/web/http/context.hpp"

namespace vorlin::web {

// POST /watch {"paths":[...],"option":{...}}: {"watches":[...]}, the watches of those folders.
void StartWatch(Context& ctx, task::Watcher& watcher);
// POST /watch/stop {"ids":[...]} (IDs or folders; none: every watch): {"watches":[...]}, those
// ended.
void StopWatch(Context& ctx, task::Watcher& watcher);
// GET /watch: {"watches":[...]}, every watch in the order of their IDs.
void ListWatches(Context& ctx, task::Watcher& watcher);

}  // namespace vorlin::web
