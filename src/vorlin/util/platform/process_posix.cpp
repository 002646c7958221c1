#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include "vorlin/util/platform/process.hpp"
#include "vorlin/util/unique_fd.hpp"

extern char** environ;

namespace vorlin::platform {
namespace {

using util::UniqueFd;

std::string ErrnoText(int errnum) {
    return std::generic_category().message(errnum);
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
  public:
    SpawnSetup() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        if (ok_ && ::posix_spawnattr_init(&attr_) != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            ok_ = false;
        }
    }
    ~SpawnSetup() {
        if (!ok_) return;
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

  private:
    bool ok_ = false;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// A started child together with the read ends of its output pipes. Going out of scope closes the
// pipes first (a child blocked on a full pipe then ends) and then reaps the child, so no zombie
// and no descriptor outlives a call, whatever path leaves it.
class RunningChild {
  public:
    RunningChild(pid_t pid, UniqueFd out, UniqueFd err)
        : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
    ~RunningChild() {
        out_.Reset();
        err_.Reset();
        if (pid_ > 0) {
            int status = 0;
            // Only the reaping matters here: the call is already leaving on another error.
            static_cast<void>(Wait(status));
        }
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    UniqueFd& out() { return out_; }
    UniqueFd& err() { return err_; }

    // Waits for the child to end; returns 0 or the errno of waitpid.
    int Wait(int& status) {
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) {
                pid_ = -1;
                return 0;
            }
            if (r < 0 && errno == EINTR) continue;
            int e = errno;
            pid_ = -1;  // nothing left to reap
            return e;
        }
    }

  private:
    pid_t pid_;
    UniqueFd out_;
    UniqueFd err_;
};

// Reads both pipes to their end at the same time, so a child that fills one of them while we wait
// on the other never blocks. Returns 0 or an errno.
int DrainBoth(UniqueFd& outFd, UniqueFd& errFd, std::string& out, std::string& err) {
    std::array<char, 65536> buf;
    UniqueFd* fds[2] = {&outFd, &errFd};
    std::string* sinks[2] = {&out, &err};
    for (;;) {
        pollfd pfds[2];
        int map[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid()) continue;
            pfds[n] = pollfd{fds[i]->get(), POLLIN, 0};
            map[n] = i;
            ++n;
        }
        if (n == 0) return 0;
        if (::poll(pfds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (pfds[k].revents == 0) continue;
            int i = map[k];
            ssize_t got = ::read(fds[i]->get(), buf.data(), buf.size());
            if (got > 0) {
                sinks[i]->append(buf.data(), static_cast<size_t>(got));
            } else if (got == 0) {
                fds[i]->Reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return errno;
            }
        }
    }
}

std::string SignalDescription(int sig) {
    const char* desc = ::sigdescr_np(sig);
    if (desc == nullptr) return std::to_string(sig);
    std::string text = desc;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

ExitStatus DecodeWaitStatus(int status) {
    ExitStatus decoded;
    if (WIFEXITED(status)) {
        decoded.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        decoded.signaled = true;
        decoded.signal = SignalDescription(WTERMSIG(status));
    }
    return decoded;
}

}  // namespace

Result<ChildOutput> RunAndCapture(const std::string& executable,
                                  const std::vector<std::string>& args,
                                  const std::string& workDir) {
    // Failures to start name the executable, the way the system reports a failed exec.
    auto fail = [&](int e) -> Result<ChildOutput> {
        return {{}, Error::New(fmt::format("{}: {}", executable, ErrnoText(e)))};
    };

    UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull.valid()) return fail(errno);
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    SpawnSetup setup;
    if (!setup.ok()) return fail(ENOMEM);
    auto* fa = setup.actions();
    // dup2 clears close-on-exec on the target, so only 0, 1 and 2 reach the child.
    int rc = ::posix_spawn_file_actions_adddup2(fa, devNull.get(), STDIN_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, outWrite.get(), STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, errWrite.get(), STDERR_FILENO);
    if (rc == 0 && !workDir.empty())
        rc = ::posix_spawn_file_actions_addchdir_np(fa, workDir.c_str());
    // A server may ignore SIGPIPE or block signals; the child starts with the defaults.
    sigset_t none, pipeOnly;
    sigemptyset(&none);
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(setup.attr(), &pipeOnly);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(setup.attr(),
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return fail(rc);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, executable.c_str(), fa, setup.attr(), argv.data(), environ);
    if (rc != 0) return fail(rc);

    // Our copies of the write ends must go, or the reads below never see the end of the streams.
    outWrite.Reset();
    errWrite.Reset();
    devNull.Reset();
    RunningChild child(pid, std::move(outRead), std::move(errRead));

    ChildOutput output;
    const int readErr = DrainBoth(child.out(), child.err(), output.out, output.err);
    int status = 0;
    const int waitErr = child.Wait(status);
    if (waitErr != 0) return {{}, Error::New(fmt::format("wait: {}", ErrnoText(waitErr)))};
    if (readErr != 0) return {{}, Error::New(fmt::format("read: {}", ErrnoText(readErr)))};
    output.status = DecodeWaitStatus(status);
    return {std::move(output), {}};
}

long ProcessId() {
    return static_cast<long>(::getpid());
}

bool ProcessIsGone(long pid) {
    if (pid <= 0) return false;
    // A process we may not signal still exists.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace vorlin::platform
