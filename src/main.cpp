// vorlin-server: the start-up sequence, in order. Everything else lives in src/vorlin/.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vorlin/cfg/cfg.hpp"
#include "vorlin/cfg/command_line.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/panic.hpp"
#include "vorlin/util/platform/startup.hpp"
#include "vorlin/web/access_log.hpp"
#include "vorlin/web/routes.hpp"
#include "vorlin/web/security.hpp"
#include "vorlin/web/server.hpp"
#include "vorlin/web/ws/events.hpp"

namespace {

void WriteStderr(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorlin;
    // A peer that goes away must not end the process; connections may take every descriptor.
    platform::PrepareServerProcess();

    // 1. Configuration from defaults and environment.
    cfg::CFG = cfg::FromEnvironment();

    // 2. Task manager with its dispatcher, and the event channel's handlers in its slots.
    web::ws::InstallEventHandlers();

    // 3. Console log threshold.
    log::Init(cfg::CFG.Debug);

    // 4. Command line.
    std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
    cfg::ParsedCommandLine parsed =
        cfg::ParseCommandLine(argc > 0 ? argv[0] : "vorlin-server", args);
    if (!parsed.ok) {
        WriteStderr(parsed.stderrText);
        return 2;
    }
    if (!parsed.values.binDir.empty()) cfg::CFG.BinDir = parsed.values.binDir;
    if (!parsed.values.cacheDir.empty()) cfg::CFG.CacheDir = parsed.values.cacheDir;
    const int port = parsed.values.port;

    // 5. Start-up lines from their own thread.
    std::thread([config = cfg::CFG, port] {
        log::Info("{}", cfg::Describe(config));
        log::Info("Server Starting...");
        log::Info("port={}", port);
    }).detach();

    // 6. Route table, then listen and serve for the life of the process.
    web::ServerSettings settings;
    settings.host = Env(web::kHostVariable);
    settings.port = port;
    settings.debug = cfg::CFG.Debug;
    settings.colour = web::StdoutWantsColour();
    settings.allowedOrigins = web::SplitOriginList(Env(web::kAllowedOriginsVariable));
    settings.token = Env(web::kTokenVariable);
    web::Server server(web::BuildRoutes(), std::move(settings));
    util::PanicIf(server.Listen());
    server.Serve();
    return 0;
}
