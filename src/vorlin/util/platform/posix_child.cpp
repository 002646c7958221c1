#include "vorlin/util/platform/posix_child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace vorlin::platform::posix {
namespace {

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
    // The parent's handlers must not run here, on its memory: every caught signal goes back to
    // its default (exec would do so too), and so does SIGPIPE, which the parent may ignore. All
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
    if (plan.ownGroup && ::setpgid(0, 0) != 0) GiveUp(plan, errno);
#ifdef __linux__
    // Checked after: a parent killed before the prctl is missed by it, and the child is then
    // already someone else's.
    if (plan.deathSignal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.deathSignal) != 0) GiveUp(plan, errno);
        if (::getppid() != plan.parent) GiveUp(plan, ESRCH);
    }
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

std::string SignalDescription(int sig) {
    const char* desc = ::sigdescr_np(sig);
    if (desc == nullptr) return std::to_string(sig);
    std::string text = desc;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Kept apart, with few locals, because vfork returns twice.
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

int ExecOutcome(pid_t pid, int reportRead) {
    int childErr = 0;
    ssize_t got;
    while ((got = ::read(reportRead, &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof childErr)) return 0;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return childErr;
}

std::string ErrnoText(int errnum) {
    return std::generic_category().message(errnum);
}

}  // namespace vorlin::platform::posix
