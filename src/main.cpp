// vorlin-server: the start-up sequence, in the order below. Everything else lives in src/vorlin/.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vorlin/cfg/cfg.hpp"
#include "vorlin/cfg/command_line.hpp"
#include "vorlin/protocol/wire.hpp"
#include "vorlin/task/task_manager.hpp"
#include "vorlin/task/watcher.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/panic.hpp"
#include "vorlin/util/platform/cache_lock.hpp"
#include "vorlin/util/platform/environment.hpp"
#include "vorlin/util/platform/startup.hpp"
#include "vorlin/util/platform/user_cache.hpp"
#include "vorlin/web/api/events.hpp"
#include "vorlin/web/api/owner_file.hpp"
#include "vorlin/web/api/page.hpp"
#include "vorlin/web/api/routes.hpp"
#include "vorlin/web/api/transfers.hpp"
#include "vorlin/web/http/access_log.hpp"
#include "vorlin/web/http/security.hpp"
#include "vorlin/web/http/server.hpp"

int main(int argc, char** argv) {
    using namespace vorlin;
    // A peer that goes away must not end the process; connections may take every descriptor.
    platform::PrepareServerProcess();

    cfg::cfg config = cfg::FromEnvironment();
    log::Init(config.debug);

    std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
    cfg::ParsedCommandLine parsed =
        cfg::ParseCommandLine(argc > 0 ? argv[0] : "vorlin-server", args);
    if (!parsed.ok) {
        log::WriteStderr(parsed.stderrText);
        return 2;
    }
    if (!parsed.values.binDir.empty()) config.binDir = parsed.values.binDir;
    if (!parsed.values.cacheDir.empty()) config.cacheDir = parsed.values.cacheDir;
    const int port = parsed.values.port;

    // One server per cache folder, for the life of the process: a second one would move the
    // first one's backups aside. Taken before anything else reads or writes the cache, and
    // before the start-up lines, so that a refused server says only why (and starts nothing);
    // let go only after the task manager below has ended.
    Error cacheErr = platform::MakeCacheFolder(config.cacheDir);
    Result<platform::CacheLock> cacheLock;
    if (!cacheErr) cacheLock = platform::LockCacheFolder(config.cacheDir);
    if (cacheErr || cacheLock.err) {
        log::WriteStderr((cacheErr ? cacheErr : cacheLock.err).Text() + "\n");
        return 2;
    }

    // The state the routes act on, owned here for the life of the process: the event channel's
    // hub, then the task manager (whose dispatcher starts with it), which broadcasts on the hub
    // and so goes first.
    web::ws::Hub hub;
    task::TaskManager manager(task::Settings{config.cacheDir, config.binDir});
    web::ws::InstallEventHandlers(manager, hub);
    // Watched folders queue on the manager and report on the hub; the cache is never watched.
    task::Watcher watcher(manager,
                          {std::chrono::milliseconds(config.watchSettleMs), {config.cacheDir}},
                          web::ws::WatchEventHandlers(hub));
    // What a killed run was writing in the cache is of no use to anybody.
    manager.Backups().RemoveStaleCacheTemps();

    // Uploads live for one run of the server; a zip left unsent is of no use either.
    web::RemoveTransferLeftovers(config.cacheDir, manager.Backups());

    // The start-up lines come from a thread of their own, so they may appear before or after a
    // listen failure's text or the first requests' lines; nothing waits for it.
    std::thread([config, port] {
        log::Info("{}", cfg::Describe(config));
        log::Info("Server Starting...");
        log::Info("port={}", port);
    }).detach();

    web::ServerSettings settings;
    settings.host = platform::Getenv(web::kHostVariable);
    settings.port = port;
    settings.debug = config.debug;
    settings.colour = web::StdoutWantsColour();
    settings.allowedOrigins = web::SplitOriginList(platform::Getenv(web::kAllowedOriginsVariable));
    settings.token = platform::Getenv(web::kTokenVariable);
    const std::string host = settings.host, token = settings.token;
    // The page's files need no token, so the page is served only where every other route asks
    // for one.
    web::PageSettings page{config.ui && !token.empty(), config.cacheDir};
    if (config.ui && !page.served)
        log::Warn("page not served: it needs an access token ({})", web::kTokenVariable);
    if (page.served) settings.publicPaths = web::PagePublicPaths();
    web::Server server(web::BuildRoutes(manager, watcher, hub, page), std::move(settings));
    util::PanicIf(server.Listen());
    if (page.served)
        log::Info("page served at {}{}", web::LocalUrl(host, server.Port()),
                  protocol::route::kPageRoot);
    // Where the command line finds the server that owns the cache (the actual port: -port 0
    // picks one). Without it the server still serves; only joining it fails.
    web::OwnerFile ownerFile;
    if (Error err = ownerFile.Write(config.cacheDir, web::LocalUrl(host, server.Port()), token))
        log::Error("cannot write the owner file: {}", err.Text());
    server.Serve();
    return 0;
}
