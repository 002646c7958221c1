#include "vorlin/web/api/routes.hpp"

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
    router.Get("/image/:id/:type", Image);

    return router;
}

}  // namespace vorlin::web
