#include "vorlin/web/api/routes.hpp"

#include <memory>

#include "vorlin/img/thumbnail.hpp"
#include "vorlin/protocol/wire.hpp"
#include "vorlin/util/memory_budget.hpp"
#include "vorlin/web/api/api.hpp"
#include "vorlin/web/api/events.hpp"
#include "vorlin/web/api/info.hpp"
#include "vorlin/web/api/page.hpp"
#include "vorlin/web/api/transfers.hpp"
#include "vorlin/web/api/watch.hpp"

namespace vorlin::web {

namespace route = protocol::route;

Router BuildRoutes(task::TaskManager& manager, task::Watcher& watcher, ws::Hub& hub,
                   const PageSettings& page) {
    Router router;
    // Each handler is given the state it acts on.
    auto with = [&manager](void (*handler)(Context&, task::TaskManager&)) {
        return [&manager, handler](Context& ctx) { handler(ctx, manager); };
    };

    // The event channel: GET /ws upgrades to the WebSocket that pushes compression events.
    router.Get(
        std::string(route::kEvents), [&hub](Context& ctx) { ws::WebSocket(ctx, hub); },
        Runs::Inline);

    router.Get(std::string(route::kInfo), Info, Runs::Inline);

    // The image endpoints: POST /include, /remove, /restore, /compress; GET /images and
    // GET /image/:id/:type.
    router.Post(std::string(route::kInclude), with(Include));
    router.Post(std::string(route::kRemove), with(Remove));
    router.Post(std::string(route::kRestore), with(Restore));
    router.Post(std::string(route::kCompress), with(Compress));
    router.Get(std::string(route::kImages), with(RegisterImages));
    // The thumbnails decoded at once share one memory budget, owned by the route.
    auto thumbnailBudget = std::make_shared<util::MemoryBudget>(img::kThumbnailMemoryBudget);
    router.Get(std::string(route::kImage), [&manager, thumbnailBudget](Context& ctx) {
        Image(ctx, manager, *thumbnailBudget);
    });

    // Originals that no image owns any more (set aside when an earlier run's backup could not be
    // taken over, or when the user changed the image): GET /kept lists them, POST /kept/restore
    // puts them back.
    router.Get(std::string(route::kKept), with(ListKept));
    router.Post(std::string(route::kKeptRestore), with(RestoreKept));

    // Watched folders: POST /watch starts, POST /watch/stop ends, GET /watch lists.
    auto watching = [&watcher](void (*handler)(Context&, task::Watcher&)) {
        return [&watcher, handler](Context& ctx) { handler(ctx, watcher); };
    };
    router.Post(std::string(route::kWatch), watching(StartWatch));
    router.Post(std::string(route::kWatchStop), watching(StopWatch));
    router.Get(std::string(route::kWatch), watching(ListWatches));

    // The page: its own files under /app/, and the transfers only it uses.
    if (page.served) {
        AddPageRoutes(router);
        AddTransferRoutes(router, manager, page.cacheDir);
    }
    return router;
}

}  // namespace vorlin::web
