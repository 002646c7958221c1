#include <windows.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "vorlin/util/platform/cache_lock.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {
namespace {

using platform::win32::Widen;

std::string LockPath(const std::string& dir) {
    const bool separated = !dir.empty() && (dir.back() == '/' || dir.back() == '\\');
    return dir + (separated ? "" : "/") + kCacheLockName;
}

// The byte that is locked: far past the process ID at the start, which others must still be able
// to read (Windows locks keep every other handle from reading a locked range).
constexpr DWORD kLockedByteHigh = 1;  // offset 4 GiB

HANDLE OpenLockFile(const std::string& path, DWORD access, DWORD disposition) {
    // Not through a link planted under the name; shared, so that others can test and read it.
    return CreateFileW(Widen(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool LockByte(HANDLE h) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockedByteHigh;
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

void UnlockByte(HANDLE h) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockedByteHigh;
    UnlockFileEx(h, 0, 1, 0, &at);
}

// The process ID the owner wrote; 0 when there is none or that process is gone.
long OwnerPid(HANDLE h) {
    char text[32] = {};
    OVERLAPPED at{};
    DWORD n = 0;
    if (!ReadFile(h, text, sizeof text - 1, &n, &at) || n == 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    if (pid <= 0) return 0;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER ? 0 : pid;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended ? 0 : pid;
}

Error LockError(const std::string& what, const std::string& path, DWORD code) {
    return Error::New(ErrorKind::kIo, "cannot lock the cache folder: " + what + " " + path + ": " +
                                          platform::win32::SystemMessage(code));
}

}  // namespace

void CacheLock::release() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

Result<CacheLock> LockCacheFolder(const std::string& dir) {
    const std::string path = LockPath(dir);
    HANDLE h = OpenLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return {{}, LockError("open", path, GetLastError())};
    CacheLock lock;
    lock.handle_ = reinterpret_cast<std::intptr_t>(h);
    if (GetFileType(h) != FILE_TYPE_DISK)
        return {{},
                Error::New(ErrorKind::kInvalid,
                           "cannot lock the cache folder: " + path + " is not a file")};
    if (!LockByte(h)) {
        const DWORD code = GetLastError();
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING)
            return {{}, LockError("lock", path, code)};
        return {{}, CacheInUseError(dir, OwnerPid(h))};
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    OVERLAPPED start{};
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h) ||
        !WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, &start) ||
        written != pid.size())
        return {{}, LockError("write", path, GetLastError())};
    return {std::move(lock), {}};
}

Result<CacheLockState> ProbeCacheLock(const std::string& dir) {
    const std::string path = LockPath(dir);
    HANDLE h = OpenLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {{}, {}};
        return {{}, LockError("open", path, code)};
    }
    CacheLockState state;
    // Windows cannot test a lock without taking it: take it and let go at once.
    if (LockByte(h)) {
        UnlockByte(h);
    } else {
        state.held = true;
        state.ownerPid = OwnerPid(h);
    }
    CloseHandle(h);
    return {state, {}};
}

// Permission bits and numeric owners are no Windows notions: the checks left are the kind and
// that no link or junction leads to it.
std::optional<std::string> ReadOwnerFileText(const std::string& dir) {
    const std::wstring path = platform::win32::Widen(dir + "/" + kOwnerFileName);
    platform::win32::Handle file(CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        GetFileType(file.get()) != FILE_TYPE_DISK || info.nFileSizeHigh != 0 ||
        info.nFileSizeLow > 64 * 1024)
        return std::nullopt;
    std::string text(info.nFileSizeLow, '\0');
    DWORD n = 0;
    if (!text.empty() &&
        !ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr))
        return std::nullopt;
    text.resize(n);
    return text;
}

}  // namespace vorlin::platform
