#include "cli/child_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/api.hpp"
#include "cli/link.hpp"
#include "vorlin/util/platform/cache_lock.hpp"
#include "vorlin/util/platform/user_cache.hpp"

extern char** environ;

namespace vorlin::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Variables the child must not inherit: the first two would open the server beyond loopback;
// an inherited access token would lock out this client, which does not know it.
constexpr const char* kWithheld[] = {"vorlin_host", "vorlin_allowed_origins", "vorlin_token",
                                     "VORLIN_TOKEN"};

// A port on 127.0.0.1 that was free a moment ago. Another process may take it before the server
// binds it; Start then tries again with another.
Result<int> FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return UsageFailure(std::string("cannot open a socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return UsageFailure(std::string("cannot find a free port: ") + std::strerror(err));
    return {static_cast<int>(ntohs(addr.sin_port)), {}};
}

// The last non-empty line of the server's log, where a start-up failure ends up.
std::string LastLine(const std::string& path) {
    std::ifstream in(path);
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
    const fs::path binFolder = fs::path(selfExe).parent_path();
    s.serverBinary = (binFolder / "vorlin-server").string();
    if (::access(s.serverBinary.c_str(), X_OK) != 0) {
        return UsageFailure("cannot find vorlin-server beside vorlin (looked for " +
                            s.serverBinary +
                            "). Build it with scripts/build, or give --server URL to use a "
                            "running server.");
    }
    std::error_code ec;
    if (!binDirOption.empty()) {
        s.toolDir = fs::absolute(binDirOption, ec).lexically_normal().string();
        if (!fs::is_directory(s.toolDir, ec)) {
            return UsageFailure("the tool folder " + binDirOption +
                                " given with --bin-dir is not a folder.");
        }
    } else {
        s.toolDir = (binFolder.parent_path() / "tools").lexically_normal().string();
        if (!fs::is_directory(s.toolDir, ec)) {
            return UsageFailure("cannot find the tool folder " + s.toolDir +
                                ". Assemble it with scripts/build, or give --bin-dir DIR.");
        }
    }
    s.cacheDir = platform::DefaultCacheDir();
    return {std::move(s), {}};
}

std::vector<std::string> ChildEnvironment(const char* const* parentEnvironment,
                                          const std::string& token) {
    std::vector<std::string> env;
    for (const char* const* e = parentEnvironment; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool withheld = false;
        for (const char* w : kWithheld) withheld = withheld || name == w;
        if (!withheld) env.emplace_back(entry);
    }
    env.push_back("vorlin_token=" + token);
    return env;
}

Result<std::string> NewAccessToken() {
    std::array<unsigned char, 32> bits{};
    size_t filled = 0;
    while (filled < bits.size()) {
        const ssize_t n = ::getrandom(bits.data() + filled, bits.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return UsageFailure(std::string("cannot make an access token for the server: ") +
                                std::strerror(errno) + ".");
        }
        filled += static_cast<size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bits) {
        token += kHex[b >> 4];
        token += kHex[b & 0xf];
    }
    return {std::move(token), {}};
}

boost::asio::awaitable<Result<std::unique_ptr<ChildServer>>> ChildServer::Start(
    const ChildServerSettings& settings) {
    if (Error made = MakeCacheFolder(settings.cacheDir)) co_return Failed{made};
    const std::string logPath = settings.cacheDir + "/server.log";
    // This run's own name until the server is known to own the cache (see the header).
    const std::string startLog = logPath + "." + std::to_string(::getpid());
    struct RemoveStartLog {
        const std::string& path;
        ~RemoveStartLog() { ::unlink(path.c_str()); }  // nothing left once renamed
    } removeStartLog{startLog};
    // Once the server has ended: its log takes the usual name unless another server owns the
    // cache (then this one stopped because of it, and that one's log stays). True when renamed.
    const auto settleLog = [&] {
        platform::CacheLockState owner = platform::ProbeCacheLock(settings.cacheDir).value;
        if (owner.held) return false;
        return ::rename(startLog.c_str(), logPath.c_str()) == 0;
    };

    Result<std::string> token = NewAccessToken();
    if (token.err) co_return Failed{token.err};
    std::vector<std::string> envStrings = ChildEnvironment(environ, token.value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    auto executor = co_await boost::asio::this_coro::executor;
    Failed last;
    // A port taken between our probe and the server's bind ends the server at once: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Result<int> port = FreeLoopbackPort();
        if (port.err) co_return Failed{port.err};
        std::vector<std::string> args = {
            settings.serverBinary, "-port",     std::to_string(port.value), "-binDir",
            settings.toolDir,      "-cacheDir", settings.cacheDir};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        const int log =
            ::open(startLog.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (log < 0) {
            co_return UsageFailure("cannot write the server's log " + startLog + ": " +
                                   std::strerror(errno) + ".");
        }
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // vorlin killed outright: the server goes too
            if (::getppid() != parent) ::_exit(127);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const int forkErr = errno;
        ::close(log);
        if (devNull >= 0) ::close(devNull);
        if (pid < 0) {
            co_return UsageFailure(std::string("cannot start vorlin-server: ") +
                                   std::strerror(forkErr) + ".");
        }
        ::setpgid(pid, pid);  // also here, so that it holds before either side goes on
        std::unique_ptr<ChildServer> child(
            new ChildServer(pid, LoopbackEndpoint(port.value, token.value), logPath));

        ServerLink link(child->endpoint());
        Api api(link);
        boost::asio::steady_timer timer(executor);
        const auto deadline = Clock::now() + settings.startTimeout;
        std::optional<int> exited;
        for (;;) {
            if ((exited = child->Exited())) break;
            if (!(co_await api.Info(std::chrono::seconds(1)))) {
                // It listens, so it owns the cache.
                ::rename(startLog.c_str(), logPath.c_str());
                co_return Result<std::unique_ptr<ChildServer>>{std::move(child), {}};
            }
            if (Clock::now() >= deadline) break;
            timer.expires_after(std::chrono::milliseconds(20));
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

std::optional<int> ChildServer::Exited() {
    if (reaped_) return 0;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildServer::Stop() {
    if (reaped_) return;
    ::kill(-pid_, SIGTERM);
    // Wait for the end without reaping it, so that the group's ID cannot be reused before the
    // sweep below ends any tool still running in it.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid_) break;
        if (r != 0 && errno != EINTR) break;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

ChildServer::~ChildServer() {
    Stop();
}

}  // namespace vorlin::cli
