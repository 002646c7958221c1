#pragma once
// The server vorlin starts for itself when no --server is given: vorlin-server from beside this
// executable, on a free loopback port, with a cache folder that outlives the run (so backups made
// in place stay available to later runs). It runs in a process group of its own, so a Ctrl-C at
// the terminal reaches vorlin alone, which then ends the server and the tools it runs. What it
// writes comes through a pipe and goes line by line to its log.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/endpoint.hpp"
#include "cli/failure.hpp"
#include "vorlin/util/platform/long_lived_child.hpp"

namespace vorlin::cli {

struct ChildServerSettings {
    std::string serverBinary;  // the vorlin-server executable
    std::string toolDir;       // its -binDir
    // Its -cacheDir, created 0700 when missing: the server's own default folder (the one rule in
    // platform/user_cache.hpp), given explicitly so that both sides surely name the same one.
    std::string cacheDir;
    std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
    // Variables ("NAME=value") the server gets besides ours (vorlin_ui=1 for the page).
    std::vector<std::string> extraEnvironment;
};

// Creates the cache folder when missing; the failure says what to do.
Error MakeCacheFolder(const std::string& dir);

// vorlin-server beside `selfExe`, the tool folder (`binDirOption`, else ../tools beside it) and
// the cache folder; a failure names what is missing and what to do.
Result<ChildServerSettings> LocateChildServer(const std::string& selfExe,
                                              const std::string& binDirOption);

// The child's environment, built from ours in this one place: the server must listen on
// loopback only, so what would widen that is left out, and so is an access token meant for
// another server; it asks every client for `token` instead. The token travels only here: a
// command line can be read by every user of the machine. Whether it serves the page is the
// command's choice, never an inherited one: `extra` ("NAME=value" each) comes last.
std::vector<std::string> ChildEnvironment(const char* const* parentEnvironment,
                                          const std::string& token,
                                          const std::vector<std::string>& extra = {});

// A fresh access token: 256 random bits from the system's random source, as 64 hexadecimal
// digits; a failure when it gives none.
Result<std::string> NewAccessToken();

class ChildServer {
  public:
    // Starts the server and waits until GET /info answers; a failure when it exits first or
    // does not answer within the settings' start timeout (the server is ended then). Its log is
    // <cacheDir>/server.log, written first under a name of this run's own and renamed to that
    // once the server owns the cache: a server that stops at start because another one owns the
    // cache leaves that one's log alone.
    static boost::asio::awaitable<Result<std::unique_ptr<ChildServer>>> Start(
        const ChildServerSettings& settings);

    ~ChildServer();  // Stop()
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    const ServerEndpoint& endpoint() const { return endpoint_; }
    const std::string& logPath() const { return logPath_; }
    long pid() const { return process_->Pid(); }

    // Returns once every line the server wrote before this call is in its log: a line it logged
    // before it sent an event is there when the event is read.
    void CatchUpLog() { process_->CatchUp(); }

    // Ends the server and every tool it runs and waits for it. Idempotent.
    void Stop() { process_->Stop(platform::LongLivedChild::kStopGrace); }
    // The first half of Stop, returning at once (the server ends while we do something else).
    void AskToStop() { process_->AskToStop(); }

    class Log;  // the log file the server's lines go to

  private:
    ChildServer(std::unique_ptr<platform::LongLivedChild> process, std::shared_ptr<Log> log,
                ServerEndpoint endpoint, std::string logPath);

    std::shared_ptr<Log> log_;  // shared with the child's line sink
    std::unique_ptr<platform::LongLivedChild> process_;
    ServerEndpoint endpoint_;
    std::string logPath_;
};

}  // namespace vorlin::cli
