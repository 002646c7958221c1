#include "vorlin/web/http/admission.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include "vorlin/web/http/security.hpp"

namespace vorlin::web {

std::optional<Refusal> CheckAdmission(const AdmissionRules& rules, const Request& request) {
    // A browser cannot set headers on the event channel's handshake: there the token may come
    // in the query.
    if (!rules.token.empty() &&
        !TokenPresented(rules.token, request[http::field::authorization], request.target(),
                        boost::beast::websocket::is_upgrade(request))) {
        return Refusal{401, "token required"};
    }
    if (rules.loopbackOnly && !HostAllowed(request[http::field::host])) {
        return Refusal{403, "host not allowed"};
    }
    if (!OriginAllowed(request[http::field::origin], rules.allowedOrigins)) {
        return Refusal{403, "origin not allowed"};
    }
    return std::nullopt;
}

}  // namespace vorlin::web
