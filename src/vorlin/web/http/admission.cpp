/*
 * Decides from a request's method, target and headers whether it may be answered: the token, Host
 * and Origin checks run in turn, the first that fails names the refusal, and a public path skips
 * the token check alone.
 */
#include "vorlin/web/http/admission.hpp"

#include <algorithm>
#include <boost/beast/websocket/rfc6455.hpp>

#include "vorlin/web/http/security.hpp"

namespace vorlin::web {

namespace {

bool IsPublic(const AdmissionRules& rules, const Request& request) {
    if (rules.publicPaths.empty()) return false;
    if (request.method() != http::verb::get && request.method() != http::verb::head) return false;
    const std::string_view target = request.target();
    // Without a "?" find gives npos and substr keeps the whole target, so "/a.js?v=2" and "/a.js"
    // both compare as "/a.js". Nothing is percent-decoded: an encoded spelling of a public path
    // doesn't match and needs the token.
    const std::string_view path = target.substr(0, target.find('?'));
    return std::find(rules.publicPaths.begin(), rules.publicPaths.end(), path) !=
           rules.publicPaths.end();
}

}  // namespace

std::optional<Refusal> CheckAdmission(const AdmissionRules& rules, const Request& request) {
    // A browser cannot set headers on the event channel's handshake: there the token may come
    // in the query.
    if (!rules.token.empty() && !IsPublic(rules, request) &&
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
