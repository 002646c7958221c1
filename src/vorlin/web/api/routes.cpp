#include "vorlin/web/api/routes.hpp"

#include <memory>

#include "vorlin/img/thumbnail.hpp"
#include "vorlin/protocol/wire.hpp"
#include "vorlin/util/memory_budget.hpp"
#include "vorlin/web/api/api.hpp"
#include "vorlin/web/api/events.hpp"
#include "vorlin/web/api/info.hpp"

namespace vorlin::web {

namespace route = protocol::route;

Router BuildRoutes() {
    Router router;

    // The event channel: GET /ws upgrades to the WebSocket that pushes compression events.
    router.Get(std::string(route::kEvents), ws::WebSocket, Runs::Inline);

    router.Get(std::string(route::kInfo), Info, Runs::Inline);

    // The image endpoints: POST /include, /remove, /restore, /compress; GET /images and
    // GET /image/:id/:type.
    router.Post(std::string(route::kInclude), Include);
    router.Post(std::string(route::kRemove), Remove);
    router.Post(std::string(route::kRestore), Restore);
    router.Post(std::string(route::kCompress), Compress);
    router.Get(std::string(route::kImages), RegisterImages);
    // The thumbnails decoded at once share one memory budget, owned by the route.
    auto thumbnailBudget = std::make_shared<util::MemoryBudget>(img::kThumbnailMemoryBudget);
    router.Get(std::string(route::kImage),
               [thumbnailBudget](Context& ctx) { Image(ctx, *thumbnailBudget); });

    // Originals that no image owns any more (set aside when an earlier run's backup could not be
    // taken over, or when the user changed the image): GET /kept lists them, POST /kept/restore
    // puts them back.
    router.Get(std::string(route::kKept), ListKept);
    router.Post(std::string(route::kKeptRestore), RestoreKept);

    return router;
}

}  // namespace vorlin::web
