#pragma once
// Admission: whether a request is answered at all, decided before routing from its head alone.
//
// The checks, in this order (the token first, so a client without it learns nothing from the
// others): the access token when one is set and the request is not a GET or HEAD of a public
// path (401 "token required"), the Host check while the
// server listens on loopback only (403 "host not allowed"), the Origin check (403 "origin not
// allowed"). A refused request is answered with its status and an empty body, and the reason
// becomes its access log line's error. security.hpp holds the checks themselves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlin/web/http/context.hpp"

namespace vorlin::web {

struct AdmissionRules {
    // Non-empty: every request must present it (see TokenPresented).
    std::string token;
    // Every listen address is a loopback one: the Host header must name the loopback.
    bool loopbackOnly = true;
    std::vector<std::string> allowedOrigins;  // beyond file:// and the local http(s) origins
    // Paths (exactly as sent, without the query) that GET and HEAD requests may ask for without
    // the token: files that hold no secret. The Host and Origin checks still apply.
    std::vector<std::string> publicPaths;
};

struct Refusal {
    int status = 0;
    std::string_view reason;  // a fixed text
};

// Nothing when `request` is admitted; else why not.
std::optional<Refusal> CheckAdmission(const AdmissionRules& rules, const Request& request);

}  // namespace vorlin::web
