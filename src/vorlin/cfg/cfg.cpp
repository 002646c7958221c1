/*
 * Builds the configuration record from defaults and environment variables, and renders it as one
 * line for the log; main then overrides the two folders when the command line names them.
 */
#include "vorlin/cfg/cfg.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/environment.hpp"
#include "vorlin/util/platform/user_cache.hpp"
#include "vorlin/util/text.hpp"

namespace vorlin::cfg {

std::string DefaultBinDir(std::string_view workspaceRoot) {
    return util::path::JoinSlash({workspaceRoot, "src"});
}

cfg FromEnvironment() {
    cfg c;
    c.cacheDir = platform::DefaultCacheDir();
    c.binDir = DefaultBinDir(platform::Getenv(kWorkspaceVariable));
    c.debug = !platform::Getenv(kDebugVariable).empty();
    c.ui = platform::Getenv(kUiVariable) == "1";
    const std::string settle = platform::Getenv(kWatchSettleVariable);
    int ms = 0;
    // from_chars stops at the first character it can't use, so the end test refuses "500ms". An
    // overflow sets ec, and "-1" or "60001" fail the range test; all of these leave the default of
    // 1000.
    const auto [end, ec] = std::from_chars(settle.data(), settle.data() + settle.size(), ms);
    if (!settle.empty() && ec == std::errc() && end == settle.data() + settle.size() && ms >= 0 &&
        ms <= 60000)
        c.watchSettleMs = ms;
    return c;
}

std::string Describe(const cfg& c) {
    return fmt::format("vorlin::cfg::cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}",
                       util::Quote(c.cacheDir), util::Quote(c.binDir), c.debug ? "true" : "false");
}

}  // namespace vorlin::cfg
