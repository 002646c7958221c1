#include "vorlin/web/api/info.hpp"

namespace vorlin::web {

void Info(Context& ctx) {
    // The answer never changes, and the front-end polls it: its bytes are given, not encoded.
    ctx.Json(200, R"({"ack":true})");
}

}  // namespace vorlin::web
