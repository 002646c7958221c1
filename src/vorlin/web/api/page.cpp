#include "vorlin/web/api/page.hpp"

#include <algorithm>
#include <cctype>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/static_file.hpp"
#include "vorlin/web/ui/embedded.hpp"

namespace vorlin::web {
namespace {

namespace route = protocol::route;

constexpr std::string_view kIndex = "index.html";

// A Host value that can stand in a policy as it is: letters, digits, ".", "-", ":" and the
// brackets of an IPv6 address (no blank or ";" that would end the directive).
bool PlainHost(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '[' || c == ']';
    });
}

void ServeEmbedded(Context& ctx, const ui::EmbeddedFile& file) {
    ctx.SetResponse(MemoryFileAnswer(ctx.request(), file.bytes, file.contentType, file.etag,
                                     PageSecurityFields(ctx.request()[http::field::host])));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PageSecurityFields(std::string_view host) {
    // Browsers before Chromium 109 do not count ws: of the page's own origin as 'self'.
    std::string connect = "'self'";
    if (PlainHost(host)) connect += " ws://" + std::string(host);
    return {
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' blob: data:; connect-src " + connect +
             "; style-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; "
             "frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
}

void AddPageRoutes(Router& router) {
    for (const ui::EmbeddedFile& file : ui::EmbeddedFiles()) {
        auto serve = [&file](Context& ctx) { ServeEmbedded(ctx, file); };
        std::vector<std::string> paths = {std::string(route::kPageRoot) + std::string(file.name)};
        if (file.name == kIndex) paths.emplace_back(route::kPageRoot);
        for (const std::string& path : paths) {
            router.Get(path, serve, Runs::Inline);
            router.Handle("HEAD", path, serve, Runs::Inline);
        }
    }
}

std::vector<std::string> PagePublicPaths() {
    std::vector<std::string> paths = {std::string(route::kPage), std::string(route::kPageRoot)};
    for (const ui::EmbeddedFile& file : ui::EmbeddedFiles())
        paths.push_back(std::string(route::kPageRoot) + std::string(file.name));
    return paths;
}

}  // namespace vorlin::web
