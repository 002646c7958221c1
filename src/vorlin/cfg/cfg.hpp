#pragma once
// The configuration record. The server makes one at start-up, from the environment and the
// command line, and hands what each part needs to it (the task manager its cache and tool
// folders, the HTTP server its debug switch); nothing reads a configuration of its own.

#include <string>
#include <string_view>

namespace vorlin::cfg {

struct cfg {
    // Parent of the backup and thumbnail folders, owned by one server at a time (see
    // platform/cache_lock.hpp). FromEnvironment gives the platform's default: on Linux the user's
    // own cache folder ($XDG_CACHE_HOME/vorlin, else ~/.cache/vorlin), which survives a reboot
    // where "/tmp" often does not; on Windows "/tmp" (see platform/user_cache.hpp).
    std::string cacheDir = "/tmp";
    std::string binDir;  // folder of the external tools and their working directory
    bool debug = false;  // debug log threshold and HTTP diagnostics
    // The page is wanted (kUiVariable): served under /app/ when an access token is set too.
    bool ui = false;
    // How long a new picture in a watched folder must stay unchanged before it is compressed.
    int watchSettleMs = 1000;
};

// The environment variable naming the development workspace; its "src" folder is the default
// tool directory.
inline constexpr const char* kWorkspaceVariable = "VORLIN_WORKSPACE";
// Any non-empty value turns on debug mode.
inline constexpr const char* kDebugVariable = "vorlin_debug";
// "1" switches the page on (it is served only to a server that has an access token).
inline constexpr const char* kUiVariable = "vorlin_ui";
// Milliseconds of watchSettleMs (0 to 60000; anything else keeps the default).
inline constexpr const char* kWatchSettleVariable = "vorlin_watch_settle_ms";

// The default tool directory for a workspace root: root and "src" joined as slash paths
// ("src" for an empty root).
std::string DefaultBinDir(std::string_view workspaceRoot);

// The record built from the defaults and the process environment (the default cache folder
// included).
cfg FromEnvironment();

// The record in literal notation, as the start-up line shows it:
// vorlin::cfg::cfg{CacheDir:"/home/me/.cache/vorlin", BinDir:"src", Debug:false}
std::string Describe(const cfg& c);

}  // namespace vorlin::cfg
