#pragma once
// The page (vorlin_ui=1 with an access token): its own files, built into the server, under
// /app/. GET or HEAD /app/ answers index.html and /app/<name> every other file; /app redirects
// to /app/ (the router's trailing-slash rule) and anything else below /app/ is an unknown path.
// The files hold no secret, so they need no token (PagePublicPaths); every answer carries the
// page's security fields (PageSecurityFields).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlin/web/http/router.hpp"

namespace vorlin::web {

// Adds the routes of the page's files.
void AddPageRoutes(Router& router);

// The paths of the page's files, as requests send them: /app, /app/ and /app/<name> for each.
std::vector<std::string> PagePublicPaths();

// The fields every answer of the page carries: a Content-Security-Policy that lets the page load
// only its own files, pictures from the server, blob: and data: URLs, and connect only to this
// server and its event channel (ws://<host> when `host`, the request's Host, is a plain host
// name or address with an optional port; the server's own origin alone otherwise); nosniff; no
// referrer.
std::vector<std::pair<std::string, std::string>> PageSecurityFields(std::string_view host);

}  // namespace vorlin::web
