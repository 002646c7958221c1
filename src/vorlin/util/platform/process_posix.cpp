#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "vorlin/util/platform/process.hpp"
#include "vorlin/util/unique_fd.hpp"

extern char** environ;

namespace vorlin::platform {
namespace {

using util::UniqueFd;

std::string ErrnoText(int errnum) {
    return std::generic_category().message(errnum);
}

// What the child does between vfork and exec, all prepared by the parent: the child runs on the
// parent's memory until it execs, so it only makes system calls (no allocation, no locks).
struct ChildPlan {
    const char* executable;
    char* const* argv;
    char* const* envp;
    int in, out, err;     // become the child's 0, 1 and 2
    const char* workDir;  // nullptr: the parent's
    pid_t parent;         // the server, which must still be alive when the child execs
    int report;           // close-on-exec: the errno of what failed, written by the child
};

// The descriptor `from` as the child's `to`, without close-on-exec.
bool MoveTo(int from, int to) {
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
    return ::dup2(from, to) == to;
}

// Tells the parent why the child gives up, and ends it.
[[noreturn]] void GiveUp(const ChildPlan& plan, int errnum) {
    while (::write(plan.report, &errnum, sizeof errnum) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
    // The server's handlers must not run here, on its memory: every caught signal goes back to
    // its default (exec would do so too), and so does SIGPIPE, which the server ignores. All
    // signals are blocked until then (see StartChild).
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0) continue;
        const bool caught = (now.sa_flags & SA_SIGINFO) != 0 ||
                            (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
        if (caught || sig == SIGPIPE) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
#ifdef __linux__
    // A tool never outlives the server: killed when the thread that started it ends, which is
    // the thread that waits for it. Checked after: a server killed before the prctl is missed
    // by it, and the child is then already someone else's.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) GiveUp(plan, errno);
    if (::getppid() != plan.parent) GiveUp(plan, ESRCH);
#endif
    if (!MoveTo(plan.in, STDIN_FILENO) || !MoveTo(plan.out, STDOUT_FILENO) ||
        !MoveTo(plan.err, STDERR_FILENO) || (plan.workDir && ::chdir(plan.workDir) != 0))
        GiveUp(plan, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.executable, plan.argv, plan.envp);
    GiveUp(plan, errno);
}

// Starts the child with vfork: unlike posix_spawn, it lets the child set its parent-death signal
// before exec, and unlike fork it copies nothing of a large server. The calling thread is
// suspended until the child has exec'd or given up. Kept apart, with few locals, because vfork
// returns twice.
[[gnu::noinline]] pid_t StartChild(const ChildPlan& plan) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) RunChild(plan);
    const int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = forkErr;
    return pid;
}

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
        return {{}, Error::New(KindOfErrno(e), fmt::format("{}: {}", executable, ErrnoText(e)))};
    };

    UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull.valid()) return fail(errno);
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child's report of a failure before or in exec; a successful exec closes it unwritten.
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);

    const ChildPlan plan{executable.c_str(),
                         argv.data(),
                         environ,
                         devNull.get(),
                         outWrite.get(),
                         errWrite.get(),
                         workDir.empty() ? nullptr : workDir.c_str(),
                         ::getpid(),
                         reportWrite.get()};
    const pid_t pid = StartChild(plan);
    if (pid < 0) return fail(errno);
    reportWrite.Reset();
    int childErr = 0;
    ssize_t got;
    while ((got = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof childErr)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(childErr);
    }

    // Our copies of the write ends must go, or the reads below never see the end of the streams.
    outWrite.Reset();
    errWrite.Reset();
    devNull.Reset();
    RunningChild child(pid, std::move(outRead), std::move(errRead));

    ChildOutput output;
    const int readErr = DrainBoth(child.out(), child.err(), output.out, output.err);
    int status = 0;
    const int waitErr = child.Wait(status);
    if (waitErr != 0)
        return {{}, Error::New(ErrorKind::kIo, fmt::format("wait: {}", ErrnoText(waitErr)))};
    if (readErr != 0)
        return {{}, Error::New(ErrorKind::kIo, fmt::format("read: {}", ErrnoText(readErr)))};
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
