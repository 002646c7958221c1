#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "vorlin/util/platform/long_lived_child.hpp"
#include "vorlin/util/platform/posix_child.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {

struct LongLivedChild::System {
    UniqueFd output;     // the read end of the child's standard output and error
    UniqueFd wakeRead;   // readable once the reader must stop
    UniqueFd wakeWrite;  // closed to wake it
    bool reaped = false;
};

namespace {

int StatusNumber(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

LongLivedChild::LongLivedChild(long pid, std::unique_ptr<System> system, LineSink onLine,
                               RunSink onRun)
    : pid_(pid), system_(std::move(system)), onLine_(std::move(onLine)), onRun_(std::move(onRun)) {
    reader_ = std::thread([this] { ReadLines(); });
}

Result<std::unique_ptr<LongLivedChild>> LongLivedChild::Start(const LongLivedChildSpec& spec,
                                                              LineSink onLine, RunSink onRun) {
    auto fail = [&](int e) -> Result<std::unique_ptr<LongLivedChild>> {
        return {nullptr, Error::New(KindOfErrno(e), spec.executable + ": " + posix::ErrnoText(e))};
    };
    UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull.valid()) return fail(errno);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd outRead(fds[0]), outWrite(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd reportRead(fds[0]), reportWrite(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd wakeRead(fds[0]), wakeWrite(fds[1]);

    std::vector<std::string> argStrings = spec.args;
    argStrings.insert(argStrings.begin(), spec.executable);
    std::vector<char*> argv, envp;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = spec.environment;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix::ChildPlan plan{spec.executable.c_str(), argv.data(),    envp.data(), devNull.get(),
                          outWrite.get(),          outWrite.get(), nullptr,     ::getpid(),
                          reportWrite.get()};
    plan.deathSignal = SIGTERM;  // this process killed outright: the child still ends cleanly
    plan.ownGroup = true;
    const pid_t pid = posix::StartChild(plan);
    if (pid < 0) return fail(errno);
    reportWrite.Reset();
    outWrite.Reset();  // the child's copy is the only one left: its end is the output's end
    if (const int childErr = posix::ExecOutcome(pid, reportRead.get())) return fail(childErr);
    auto system = std::make_unique<System>();
    system->output = std::move(outRead);
    system->wakeRead = std::move(wakeRead);
    system->wakeWrite = std::move(wakeWrite);
    return {std::unique_ptr<LongLivedChild>(
                new LongLivedChild(pid, std::move(system), std::move(onLine), std::move(onRun))),
            {}};
}

void LongLivedChild::ReadLines() {
    std::array<char, 65536> buffer;
    for (;;) {
        pollfd fds[2] = {{system_->output.get(), POLLIN, 0}, {system_->wakeRead.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Told to stop: what the pipe still holds is read first.
        if (fds[1].revents != 0 && fds[0].revents == 0) break;
        // Taken while the lock is held, so CatchUp sees the bytes either in the pipe or here.
        {
            std::lock_guard lock(mu_);
            reading_ = true;
        }
        ssize_t got;
        while ((got = ::read(system_->output.get(), buffer.data(), buffer.size())) < 0 &&
               errno == EINTR) {
        }
        if (got > 0) Deliver({buffer.data(), static_cast<size_t>(got)});
        {
            std::lock_guard lock(mu_);
            reading_ = false;
            changed_.notify_all();
        }
        if (got <= 0) break;  // the end of the output, or a pipe that cannot be read
    }
    EndOutput();
}

bool LongLivedChild::OutputQuiet() {
    // Quiet only while nothing is unread and the output has not ended: an end not yet read is
    // the reader's to handle, which hands over the unfinished last line with it.
    const int fd = system_->output.get();
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread != 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
    }
    return r == 0;
}

std::optional<int> LongLivedChild::Exited() {
    if (exitStatus_) return exitStatus_;
    // Not reaped here: the group's ID stays taken until Stop has swept the group.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r != 0 || info.si_pid != pid_) return std::nullopt;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

void LongLivedChild::AskToStop() {
    if (system_->reaped) return;
    ::kill(-static_cast<pid_t>(pid_), SIGTERM);
}

int LongLivedChild::Stop(std::chrono::milliseconds grace) {
    if (system_->reaped) return exitStatus_.value_or(0);
    ::kill(-static_cast<pid_t>(pid_), SIGTERM);
    // Waited for without reaping it, so that the group's ID cannot be reused before the sweep
    // below ends whatever still runs in it: woken by its end where the system can tell (a
    // process descriptor), else looked at every few milliseconds.
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid_) break;
        if (r != 0 && errno != EINTR) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (pidfd.valid()) {
            pollfd ended{pidfd.get(), POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            ::poll(&ended, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::kill(-static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(static_cast<pid_t>(pid_), &status, 0)) < 0 && errno == EINTR) {
    }
    system_->reaped = true;
    exitStatus_ = r == static_cast<pid_t>(pid_) ? StatusNumber(status) : 128 + SIGKILL;
    return *exitStatus_;
}

LongLivedChild::~LongLivedChild() {
    Stop(kStopGrace);
    system_->wakeWrite.Reset();  // a descendant outside the group may still hold the pipe open
    if (reader_.joinable()) reader_.join();
}

}  // namespace vorlin::platform
