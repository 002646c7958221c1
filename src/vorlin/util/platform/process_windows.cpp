// Children on Windows: CreateProcessW with a command line quoted as the C runtime splits it,
// anonymous pipes for both outputs, and one job object that ends every child when the server
// ends, however it ends.
#include <windows.h>

#include <thread>
#include <utility>

#include "vorlin/util/platform/process.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {
namespace {

using platform::win32::Handle;
using platform::win32::Widen;

// The job every tool joins. Its handle is only closed by the system when the server ends, and
// closing it ends the tools (tools never outlive the server).
HANDLE ChildJob() {
    static const Handle job = platform::win32::NewKillOnCloseJob();
    return job.get();
}

Error ReadAll(HANDLE h, std::string& into) {
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE) return {};  // the child closed its end
            return platform::win32::SystemError("read", "pipe", code);
        }
        if (n == 0) return {};
        into.append(buffer, n);
    }
}

}  // namespace

Result<ChildOutput> RunAndCapture(const std::string& executable,
                                  const std::vector<std::string>& args,
                                  const std::string& workDir) {
    const std::wstring program = Widen(executable);
    std::wstring line = platform::win32::ChildCommandLine(program, args);
    const std::wstring folder = Widen(workDir);

    Handle outRead, errRead, process, thread;
    {
        std::lock_guard lock(platform::win32::InheritLock());
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle outWrite, errWrite;
        if (!CreatePipe(outRead.out(), outWrite.out(), &inherit, 0) ||
            !CreatePipe(errRead.out(), errWrite.out(), &inherit, 0))
            return {{}, platform::win32::SystemError("pipe", executable, GetLastError())};
        SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
        // An empty standard input: the null device reads end of input at once.
        Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
        if (!in.valid()) return {{}, platform::win32::SystemError("open", "NUL", GetLastError())};

        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in.get();
        si.hStdOutput = outWrite.get();
        si.hStdError = errWrite.get();
        PROCESS_INFORMATION pi{};
        // Suspended until it is in the job, so not even its first instruction runs outside it.
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                            CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr,
                            folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
            const DWORD code = GetLastError();
            return {{},
                    Error::New(ErrorKind::kIo,
                               executable + ": " + platform::win32::SystemMessage(code))};
        }
        process = Handle(pi.hProcess);
        thread = Handle(pi.hThread);
    }  // our copies of the child's ends close here: the pipes end when the child's do
    if (HANDLE job = ChildJob()) AssignProcessToJobObject(job, process.get());
    ResumeThread(thread.get());
    thread.Reset();

    ChildOutput result;
    Error errReadFailure;
    std::thread errReader([&] { errReadFailure = ReadAll(errRead.get(), result.err); });
    Error outReadFailure = ReadAll(outRead.get(), result.out);
    errReader.join();

    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
        return {{}, platform::win32::SystemError("wait", executable, GetLastError())};
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode))
        return {{}, platform::win32::SystemError("wait", executable, GetLastError())};
    if (outReadFailure) return {{}, outReadFailure};
    if (errReadFailure) return {{}, errReadFailure};
    result.status.code = static_cast<int>(exitCode);
    return {std::move(result), {}};
}

long ProcessId() {
    return static_cast<long>(GetCurrentProcessId());
}

bool ProcessIsGone(long pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    // A process that has ended lives on as an object while someone holds a handle to it.
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

}  // namespace vorlin::platform
