#pragma once
// Which requests a server on this machine answers at all.
//
// While the server listens on loopback only, a page elsewhere could still reach it through a DNS
// name that resolves to 127.0.0.1 (DNS rebinding), so the Host header must name the loopback
// itself. And any page the user opens could send requests here, so a request that says where it
// comes from (Origin) must come from the front-end (a file:// page), from a local page, or from
// an origin the user allowed explicitly.

#include <string>
#include <string_view>
#include <vector>

namespace vorlin::web {

// A Host header value that names the loopback: localhost, 127.0.0.1 or [::1], with or without a
// port, letter case ignored. An empty value (no Host header) passes too.
bool HostAllowed(std::string_view host);

// An Origin header value the server answers: "file://"; an http or https origin whose host is
// localhost, 127.0.0.1 or [::1] with or without a port; or exactly one of `extra` (the entries of
// vorlin_allowed_origins). An empty value (no Origin header) passes: a browser always sends one
// with a value, and the event channel refuses a handshake without an origin on its own.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& extra);

// The entries of a comma-separated list, blanks around them removed, empty entries dropped.
std::vector<std::string> SplitOriginList(std::string_view list);

// The environment variable holding the extra allowed origins.
inline constexpr const char* kAllowedOriginsVariable = "vorlin_allowed_origins";

// Other users of the machine can reach a loopback port too. When the server is given an access
// token, a request is answered only if it presents that token: as "Authorization: Bearer <token>",
// or, where `queryAllowed` (the event channel's handshake: browsers cannot set headers there), as
// the query parameter "token" of `target`. `expected` must not be empty. The comparison takes the
// same time wherever the presented value differs.
bool TokenPresented(std::string_view expected, std::string_view authorization,
                    std::string_view target, bool queryAllowed);

// The environment variable holding the access token; unset or empty asks for none.
inline constexpr const char* kTokenVariable = "vorlin_token";

}  // namespace vorlin::web
