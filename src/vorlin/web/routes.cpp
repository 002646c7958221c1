#include "vorlin/web/routes.hpp"

#include "vorlin/web/info.hpp"

namespace vorlin::web {

Router BuildRoutes() {
    Router router;

    // The event channel: GET /ws upgrades to the WebSocket that pushes compression events.
    // (added with the event channel)

    router.Get("/info", Info);

    // The image endpoints: POST /include, /remove, /restore, /compress; GET /images and
    // GET /image/:id/:type.
    // (added with the image endpoints)

    return router;
}

}  // namespace vorlin::web
