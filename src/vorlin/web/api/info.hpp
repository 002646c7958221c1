#pragma once
// GET /info: the health answer the front-end polls until the server is up.

#include "vorlin/web/http/context.hpp"

namespace vorlin::web {

// Answers 200 {"ack":true}; nothing else happens.
void Info(Context& ctx);

}  // namespace vorlin::web
