#include "vorlin/web/api/routes.hpp"

#include <memory>

#include "vorlin/img/thumbnail.hpp"
#include "vorlin/util/memory_budget.hpp"
#include "vorlin/web/api/api.hpp"
#include "vorlin/web/api/events.hpp"
#include "vorlin/web/api/info.hpp"

namespace vorlin::web {

Router BuildRoutes() {
    Router router;

    // The event channel: GET /ws upgrades to the WebSocket that pushes compression events.
    router.Get("/ws", ws::WebSocket, Runs::Inline);

    router.Get("/info", Info, Runs::Inline);

    // The image endpoints: POST /include, /remove, /restore, /compress; GET /images and
    // GET /image/:id/:type.
    router.Post("/include", Include);
    router.Post("/remove", Remove);
    router.Post("/restore", Restore);
    router.Post("/compress", Compress);
    router.Get("/images", RegisterImages);
    // The thumbnails decoded at once share one memory budget, owned by the route.
    auto thumbnailBudget = std::make_shared<util::MemoryBudget>(img::kThumbnailMemoryBudget);
    router.Get("/image/:id/:type",
               [thumbnailBudget](Context& ctx) { Image(ctx, *thumbnailBudget); });

    // Originals that no image owns any more (set aside when an earlier run's backup could not be
    // taken over, or when the user changed the image): GET /kept lists them, POST /kept/restore
    // puts them back.
    router.Get("/kept", ListKept);
    router.Post("/kept/restore", RestoreKept);

    return router;
}

}  // namespace vorlin::web
