#include "vorlin/web/api/info.hpp"

#include <boost/json/value.hpp>

namespace vorlin::web {

void Info(Context& ctx) {
    ctx.JsonValue(200, boost::json::object{{"ack", true}});
}

}  // namespace vorlin::web
