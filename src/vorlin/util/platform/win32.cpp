/*
 * Connects the portable code's UTF-8 texts and errno values with the wide Windows calls. Widen and
 * Narrow convert texts; SystemError joins the message from SystemMessage with the kind derived
 * from the same code through ErrnoOf. ChildCommandLine, NewKillOnCloseJob and InheritLock serve
 * the start of child processes: the quoted command line, the job that ends them, and the lock
 * around inheritable handles.
 */
#include "vorlin/util/platform/win32.hpp"

#include <windows.h>

#include <cerrno>

namespace vorlin::platform::win32 {

std::wstring Widen(std::string_view s) {
    // The conversion call treats a length of 0 as an error, so an empty text is answered here.
    if (s.empty()) return {};
    // Called twice: without a buffer it returns the length needed, then it fills exactly that. The
    // length is passed explicitly, so no terminator is counted: the two bytes of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string SystemMessage(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, hence LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
    // arguments are given to fill them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message = n > 0 ? Narrow({buffer, n}) : "error " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

int ErrnoOf(unsigned long code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        default:
            return EIO;
    }
}

Error SystemError(std::string_view op, std::string_view path, unsigned long code) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += SystemMessage(code);
    return Error::New(KindOfErrno(ErrnoOf(code)), std::move(text));
}

bool Handle::valid() const {
    return h_ != nullptr && h_ != INVALID_HANDLE_VALUE;
}

void Handle::Reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
}

namespace {

// Appends `arg` quoted for CommandLineToArgvW and the C runtime: quotes are escaped, and
// backslashes doubled where a quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument must be quoted too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Two for each backslash and one more for the quote: a\"b has one, so three are
            // written.
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += arg[i];
        }
    }
    line += L'"';
}

}  // namespace

std::wstring ChildCommandLine(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line;
    AppendQuoted(line, program);
    for (const std::string& a : args) {
        line += L' ';
        AppendQuoted(line, Widen(a));
    }
    return line;
}

Handle NewKillOnCloseJob() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A job without the limit would not end its processes, so a failure here gives an empty handle
    // instead.
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
        job.Reset();
    return job;
}

std::mutex& InheritLock() {
    static std::mutex mu;
    return mu;
}

}  // namespace vorlin::platform::win32
