#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "vorlin/util/platform/posix_child.hpp"
#include "vorlin/util/platform/process.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

extern char** environ;

namespace vorlin::platform {
namespace {

using posix::DecodeWaitStatus;
using posix::ErrnoText;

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

    // A tool never outlives the server: killed when the thread that started it ends, which is
    // the thread that waits for it.
    posix::ChildPlan plan{executable.c_str(),
                          argv.data(),
                          environ,
                          devNull.get(),
                          outWrite.get(),
                          errWrite.get(),
                          workDir.empty() ? nullptr : workDir.c_str(),
                          ::getpid(),
                          reportWrite.get()};
    plan.deathSignal = SIGKILL;
    const pid_t pid = posix::StartChild(plan);
    if (pid < 0) return fail(errno);
    reportWrite.Reset();
    if (const int childErr = posix::ExecOutcome(pid, reportRead.get())) return fail(childErr);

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
