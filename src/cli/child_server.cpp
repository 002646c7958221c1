#include "cli/child_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "cli/api.hpp"
#include "cli/link.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/cache_lock.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/environment.hpp"
#include "vorlin/util/platform/process.hpp"
#include "vorlin/util/platform/system.hpp"
#include "vorlin/util/platform/user_cache.hpp"

namespace vorlin::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Variables the child must not inherit: the first two would open the server beyond loopback;
// an inherited access token would lock out this client, which does not know it; the page is
// served when the command asks for it.
constexpr const char* kWithheld[] = {"vorlin_host", "vorlin_allowed_origins", "vorlin_token",
                                     "VORLIN_TOKEN", "vorlin_ui"};

// A port on 127.0.0.1 that was free a moment ago. Another process may take it before the server
// binds it; Start then tries again with another.
Result<int> FreeLoopbackPort(const boost::asio::any_io_executor& executor) {
    namespace ip = boost::asio::ip;
    ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(ip::tcp::v4(), ec);
    if (ec) return UsageFailure("cannot open a socket: " + ec.message());
    acceptor.bind({ip::address_v4::loopback(), 0}, ec);
    const ip::tcp::endpoint bound = ec ? ip::tcp::endpoint() : acceptor.local_endpoint(ec);
    if (ec) return UsageFailure("cannot find a free port: " + ec.message());
    return {static_cast<int>(bound.port()), {}};
}

// The last non-empty line of the server's log, where a start-up failure ends up.
std::string LastLine(const std::string& path) {
    std::ifstream in(platform::FsPath(path));
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

}  // namespace

Error MakeCacheFolder(const std::string& dir) {
    if (Error err = platform::MakeCacheFolder(dir)) {
        return UsageFailure(err.Text() + ". Set XDG_CACHE_HOME to a folder of your own.");
    }
    return {};
}

Result<ChildServerSettings> LocateChildServer(const std::string& selfExe,
                                              const std::string& binDirOption) {
    ChildServerSettings s;
    const fs::path binFolder = platform::FsPath(selfExe).parent_path();
    s.serverBinary = platform::PathText(
        binFolder / ("vorlin-server" + std::string(platform::kExecutableSuffix)));
    std::error_code ec;
    const fs::file_status server = fs::status(platform::FsPath(s.serverBinary), ec);
    const auto anyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if (!fs::is_regular_file(server) || (server.permissions() & anyExec) == fs::perms::none) {
        return UsageFailure("cannot find vorlin-server beside vorlin (looked for " +
                            s.serverBinary +
                            "). Build it with scripts/build, or give --server URL to use a "
                            "running server.");
    }
    if (!binDirOption.empty()) {
        s.toolDir =
            platform::PathText(fs::absolute(platform::FsPath(binDirOption), ec).lexically_normal());
        if (!fs::is_directory(platform::FsPath(s.toolDir), ec)) {
            return UsageFailure("the tool folder " + binDirOption +
                                " given with --bin-dir is not a folder.");
        }
    } else {
        s.toolDir = platform::PathText((binFolder.parent_path() / "tools").lexically_normal());
        if (!fs::is_directory(platform::FsPath(s.toolDir), ec)) {
            return UsageFailure("cannot find the tool folder " + s.toolDir +
                                ". Assemble it with scripts/build, or give --bin-dir DIR.");
        }
    }
    // Made whole here: Windows' "/tmp" names a folder of the current drive, and the server must
    // not read it another way (Wine takes a leading "/" for its own root in some calls).
    s.cacheDir = platform::DefaultCacheDir();
    const fs::path cache = fs::absolute(platform::FsPath(s.cacheDir), ec);
    if (!ec) s.cacheDir = platform::PathText(cache);
    return {std::move(s), {}};
}

std::vector<std::string> ChildEnvironment(const char* const* parentEnvironment,
                                          const std::string& token,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (const char* const* e = parentEnvironment; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool withheld = false;
        for (const char* w : kWithheld) withheld = withheld || name == w;
        if (!withheld) env.emplace_back(entry);
    }
    env.push_back("vorlin_token=" + token);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

Result<std::string> NewAccessToken() {
    std::array<unsigned int, 8> bits{};
    try {
        std::random_device source;  // the system's (or the processor's) random source
        for (unsigned int& b : bits) b = source();
    } catch (const std::exception& e) {
        return UsageFailure(std::string("cannot make an access token for the server: ") + e.what() +
                            ".");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned int b : bits) {
        for (int shift = 28; shift >= 0; shift -= 4) token += kHex[(b >> shift) & 0xf];
    }
    return {std::move(token), {}};
}

// The log the server's lines go to, whole lines only: those read at once are written together.
// Renamed while open: POSIX allows it, and on Windows platform::OpenFd shares deletion.
class ChildServer::Log {
  public:
    explicit Log(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    void Add(std::string_view line) {
        std::lock_guard lock(mu_);
        pending_.append(line);
        pending_ += '\n';
    }
    void Write() {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return;
        // A full disk loses log lines, not the run.
        static_cast<void>(platform::WriteAll(fd_.get(), pending_, "server.log"));
        pending_.clear();
    }

  private:
    std::mutex mu_;
    platform::UniqueFd fd_;
    std::string pending_;  // lines of the current run
};

ChildServer::ChildServer(std::unique_ptr<platform::LongLivedChild> process,
                         std::shared_ptr<Log> log, ServerEndpoint endpoint, std::string logPath)
    : log_(std::move(log)),
      process_(std::move(process)),
      endpoint_(std::move(endpoint)),
      logPath_(std::move(logPath)) {}

boost::asio::awaitable<Result<std::unique_ptr<ChildServer>>> ChildServer::Start(
    const ChildServerSettings& settings) {
    if (Error made = MakeCacheFolder(settings.cacheDir)) co_return Failed{made};
    const std::string logPath = settings.cacheDir + "/server.log";
    // This run's own name until the server is known to own the cache (see the header).
    const std::string startLog = logPath + "." + std::to_string(platform::ProcessId());
    struct RemoveStartLog {
        const std::string& path;
        ~RemoveStartLog() {
            (void)platform::RemoveFileIfPresent(path);
        }  // nothing left once renamed
    } removeStartLog{startLog};
    // Once the server has ended: its log takes the usual name unless another server owns the
    // cache (then this one stopped because of it, and that one's log stays). True when renamed.
    const auto settleLog = [&] {
        platform::CacheLockState owner = platform::ProbeCacheLock(settings.cacheDir).value;
        if (owner.held) return false;
        return !platform::RenameReplacing(startLog, logPath);
    };

    Result<std::string> token = NewAccessToken();
    if (token.err) co_return Failed{token.err};
    const std::vector<std::string> ours = platform::Environment();
    std::vector<const char*> parentEnvironment;
    for (const std::string& e : ours) parentEnvironment.push_back(e.c_str());
    parentEnvironment.push_back(nullptr);
    platform::LongLivedChildSpec spec;
    spec.executable = settings.serverBinary;
    spec.environment =
        ChildEnvironment(parentEnvironment.data(), token.value, settings.extraEnvironment);

    auto executor = co_await boost::asio::this_coro::executor;
    Failed last;
    // A port taken between our probe and the server's bind ends the server at once: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Result<int> port = FreeLoopbackPort(executor);
        if (port.err) co_return Failed{port.err};
        spec.args = {"-port",     std::to_string(port.value), "-binDir", settings.toolDir,
                     "-cacheDir", settings.cacheDir};

        auto [logFd, logErr] = platform::OpenFd(
            startLog, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | platform::kOpenNoFollow, 0600);
        if (logErr) {
            // "open <path>: <reason>": the sentence names the log itself.
            const std::string& text = logErr.Text();
            const size_t colon = text.rfind(": ");
            co_return UsageFailure("cannot write the server's log " + startLog + ": " +
                                   (colon == std::string::npos ? text : text.substr(colon + 2)) +
                                   ".");
        }
        auto log = std::make_shared<Log>(std::move(logFd));
        Result<std::unique_ptr<platform::LongLivedChild>> process = platform::LongLivedChild::Start(
            spec, [log](std::string_view line) { log->Add(line); }, [log] { log->Write(); });
        if (process.err) co_return UsageFailure("cannot start " + process.err.Text() + ".");
        std::unique_ptr<ChildServer> child(new ChildServer(
            std::move(process.value), log, LoopbackEndpoint(port.value, token.value), logPath));

        ServerLink link(child->endpoint());
        Api api(link);
        boost::asio::steady_timer timer(executor);
        const auto deadline = Clock::now() + settings.startTimeout;
        std::optional<int> exited;
        for (;;) {
            if ((exited = child->process_->Exited())) break;
            if (!(co_await api.Info(std::chrono::seconds(1)))) {
                // It listens, so it owns the cache.
                (void)platform::RenameReplacing(startLog, logPath);
                co_return Result<std::unique_ptr<ChildServer>>{std::move(child), {}};
            }
            if (Clock::now() >= deadline) break;
            // A refused connection costs next to nothing; the server listens within tens of
            // milliseconds, and every run waits for it.
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (!exited) {
            child->Stop();
            const bool logged = settleLog();
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(settings.startTimeout).count();
            co_return UsageFailure("vorlin-server did not answer within " +
                                   std::to_string(seconds) + " s of its start" +
                                   (logged ? " (its log: " + logPath + ")" : "") +
                                   ". Give --server URL to use a running server.");
        }
        child->CatchUpLog();  // its last words are in the log
        const std::string why = LastLine(startLog);
        // Another run's server took the cache first: the caller joins that one.
        if (!settleLog()) co_return UsageFailure(why);
        last = UsageFailure("vorlin-server stopped at start with exit status " +
                            std::to_string(*exited) + (why.empty() ? "" : ": " + why) +
                            " (its log: " + logPath + ").");
        if (*exited != 2) break;  // 2: it could not listen (or its command line was refused)
    }
    co_return last;
}

ChildServer::~ChildServer() {
    Stop();
}

}  // namespace vorlin::cli
