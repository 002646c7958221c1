#pragma once
// The route table of the server: which handler answers which method and path.

#include "vorlin/web/http/router.hpp"

namespace vorlin::web {

Router BuildRoutes();

}  // namespace vorlin::web
