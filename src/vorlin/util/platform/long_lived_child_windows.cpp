// The long-lived child on Windows: CreateProcessW in a new process group (Ctrl-Break reaches it
// alone), one anonymous pipe for both outputs, and a job object of its own with kill-on-close,
// so that it and every process it starts end when this process ends, however it ends.
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "vorlin/util/platform/long_lived_child.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {

using platform::win32::Handle;

struct LongLivedChild::System {
    Handle process;
    Handle job;
    Handle output;  // the read end of the child's standard output and error
    std::atomic<bool> stop{false};
};

namespace {

// A wide environment block: "NAME=value\0" each, then one more "\0".
std::wstring EnvironmentBlock(const std::vector<std::string>& environment) {
    std::wstring block;
    for (const std::string& e : environment) {
        block += platform::win32::Widen(e);
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// Bytes waiting in the pipe; nothing once it has ended (all writers closed) or failed.
std::optional<DWORD> Waiting(HANDLE pipe) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
    return available;
}

}  // namespace

LongLivedChild::LongLivedChild(long pid, std::unique_ptr<System> system, LineSink onLine,
                               RunSink onRun)
    : pid_(pid), system_(std::move(system)), onLine_(std::move(onLine)), onRun_(std::move(onRun)) {
    reader_ = std::thread([this] { ReadLines(); });
}

Result<std::unique_ptr<LongLivedChild>> LongLivedChild::Start(const LongLivedChildSpec& spec,
                                                              LineSink onLine, RunSink onRun) {
    const std::wstring program = platform::win32::Widen(spec.executable);
    std::wstring line = platform::win32::ChildCommandLine(program, spec.args);
    std::wstring environment = EnvironmentBlock(spec.environment);

    auto system = std::make_unique<System>();
    system->job = platform::win32::NewKillOnCloseJob();
    if (!system->job.valid())
        return {nullptr, platform::win32::SystemError("job for", spec.executable, GetLastError())};
    Handle thread;
    {
        std::lock_guard lock(platform::win32::InheritLock());
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle outWrite;
        if (!CreatePipe(system->output.out(), outWrite.out(), &inherit, 0))
            return {nullptr, platform::win32::SystemError("pipe", spec.executable, GetLastError())};
        SetHandleInformation(system->output.get(), HANDLE_FLAG_INHERIT, 0);
        Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
        if (!in.valid())
            return {nullptr, platform::win32::SystemError("open", "NUL", GetLastError())};

        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in.get();
        si.hStdOutput = outWrite.get();
        si.hStdError = outWrite.get();
        PROCESS_INFORMATION pi{};
        // Suspended until it is in the job, so not even its first instruction runs outside it.
        if (!CreateProcessW(
                program.c_str(), line.data(), nullptr, nullptr, TRUE,
                CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                environment.data(), nullptr, &si, &pi)) {
            const DWORD code = GetLastError();
            return {nullptr,
                    Error::New(KindOfErrno(platform::win32::ErrnoOf(code)),
                               spec.executable + ": " + platform::win32::SystemMessage(code))};
        }
        system->process = Handle(pi.hProcess);
        thread = Handle(pi.hThread);
    }  // our copy of the pipe's write end closes here: the output ends when the child's does
    if (!AssignProcessToJobObject(system->job.get(), system->process.get())) {
        const DWORD code = GetLastError();
        TerminateProcess(system->process.get(), 1);
        return {nullptr, platform::win32::SystemError("job for", spec.executable, code)};
    }
    ResumeThread(thread.get());
    const long pid = static_cast<long>(GetProcessId(system->process.get()));
    return {std::unique_ptr<LongLivedChild>(
                new LongLivedChild(pid, std::move(system), std::move(onLine), std::move(onRun))),
            {}};
}

void LongLivedChild::ReadLines() {
    char buffer[65536];
    // An anonymous pipe cannot be waited on without reading it, and CatchUp must see every byte
    // either in the pipe or in the reader's hands: the reader looks, and reads only what it saw.
    for (;;) {
        const std::optional<DWORD> waiting = Waiting(system_->output.get());
        if (!waiting) break;
        if (*waiting == 0) {
            if (system_->stop) break;  // told to stop, and the pipe holds nothing more
            Sleep(10);
            continue;
        }
        {
            std::lock_guard lock(mu_);
            reading_ = true;
        }
        DWORD got = 0;
        const BOOL ok = ReadFile(system_->output.get(), buffer,
                                 std::min<DWORD>(*waiting, sizeof buffer), &got, nullptr);
        if (ok && got > 0) Deliver({buffer, got});
        {
            std::lock_guard lock(mu_);
            reading_ = false;
            changed_.notify_all();
        }
        if (!ok) break;
    }
    EndOutput();
}

bool LongLivedChild::OutputQuiet() {
    // An ended or failed pipe is not quiet: the reader ends the output, with its last unfinished
    // line.
    const std::optional<DWORD> waiting = Waiting(system_->output.get());
    return waiting && *waiting == 0;
}

std::optional<int> LongLivedChild::Exited() {
    if (exitStatus_) return exitStatus_;
    if (WaitForSingleObject(system_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(system_->process.get(), &code)) return std::nullopt;
    return static_cast<int>(code);
}

void LongLivedChild::AskToStop() {
    if (exitStatus_ || WaitForSingleObject(system_->process.get(), 0) == WAIT_OBJECT_0) return;
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
}

int LongLivedChild::Stop(std::chrono::milliseconds grace) {
    if (exitStatus_) return *exitStatus_;
    HANDLE process = system_->process.get();
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0 &&
        GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_)))
        WaitForSingleObject(process, static_cast<DWORD>(grace.count()));
    // Whatever it started goes with it.
    TerminateJobObject(system_->job.get(), 1);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    exitStatus_ = static_cast<int>(code);
    return *exitStatus_;
}

LongLivedChild::~LongLivedChild() {
    Stop(kStopGrace);
    system_->stop = true;
    if (reader_.joinable()) reader_.join();
}

}  // namespace vorlin::platform
