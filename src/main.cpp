// vorlin-server: the start-up sequence, in the order below. Everything else lives in src/vorlin/.

#include <string>
#include <thread>
#include <vector>

#include "vorlin/cfg/cfg.hpp"
#include "vorlin/cfg/command_line.hpp"
#include "vorlin/task/backup_store.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/panic.hpp"
#include "vorlin/util/platform/environment.hpp"
#include "vorlin/util/platform/startup.hpp"
#include "vorlin/web/api/events.hpp"
#include "vorlin/web/api/routes.hpp"
#include "vorlin/web/http/access_log.hpp"
#include "vorlin/web/http/security.hpp"
#include "vorlin/web/http/server.hpp"

int main(int argc, char** argv) {
    using namespace vorlin;
    // A peer that goes away must not end the process; connections may take every descriptor.
    platform::PrepareServerProcess();

    cfg::CFG = cfg::FromEnvironment();
    // Builds the task manager, whose dispatcher starts with it, before the callbacks go in.
    web::ws::InstallEventHandlers();
    log::Init(cfg::CFG.Debug);

    std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
    cfg::ParsedCommandLine parsed =
        cfg::ParseCommandLine(argc > 0 ? argv[0] : "vorlin-server", args);
    if (!parsed.ok) {
        log::WriteStderr(parsed.stderrText);
        return 2;
    }
    if (!parsed.values.binDir.empty()) cfg::CFG.BinDir = parsed.values.binDir;
    if (!parsed.values.cacheDir.empty()) cfg::CFG.CacheDir = parsed.values.cacheDir;
    const int port = parsed.values.port;
    // What a killed run was writing in the cache is of no use to anybody.
    task::RemoveStaleCacheTemps();

    // The start-up lines come from a thread of their own, so they may appear before or after a
    // listen failure's text or the first requests' lines; nothing waits for it.
    std::thread([config = cfg::CFG, port] {
        log::Info("{}", cfg::Describe(config));
        log::Info("Server Starting...");
        log::Info("port={}", port);
    }).detach();

    web::ServerSettings settings;
    settings.host = platform::Getenv(web::kHostVariable);
    settings.port = port;
    settings.debug = cfg::CFG.Debug;
    settings.colour = web::StdoutWantsColour();
    settings.allowedOrigins = web::SplitOriginList(platform::Getenv(web::kAllowedOriginsVariable));
    settings.token = platform::Getenv(web::kTokenVariable);
    web::Server server(web::BuildRoutes(), std::move(settings));
    util::PanicIf(server.Listen());
    server.Serve();
    return 0;
}
