// File status on Windows: handles opened for their attributes only, every path wide.
#include <io.h>
#include <windows.h>

#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {
namespace {

using platform::win32::Widen;

// Others may go on reading, writing, renaming or deleting the file while a handle opened here
// exists.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100 ns steps between 1601-01-01 (FILETIME's start) and 1970-01-01.
constexpr std::int64_t kEpochSteps = 116444736000000000LL;

// FILETIME is an unsigned 64-bit count in two halves; taking off kEpochSteps leaves steps since
// 1970, negative for earlier times.
timespec ToTimespec(const FILETIME& ft) {
    const std::int64_t steps =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                  ft.dwLowDateTime) -
        kEpochSteps;
    timespec t{};
    t.tv_sec = static_cast<time_t>(steps / 10000000);
    t.tv_nsec = static_cast<long>(steps % 10000000) * 100;
    // Division rounds toward zero, so a time before 1970 can leave negative nanoseconds, which a
    // timespec may not hold. One step before 1970 gives 0 s and -100 ns, and becomes -1 s and
    // 999999900 ns.
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000;
        t.tv_sec -= 1;
    }
    return t;
}

// The inverse of ToTimespec; anything finer than 100 ns is cut off. -1 s and 999999900 ns give
// -10000000 + 9999999 = -1 step from 1970 again.
FILETIME ToFiletime(const timespec& t) {
    const std::uint64_t steps = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100 + kEpochSteps);
    return {static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
}

// Owns a handle and closes it at the end of the scope. A return expression that calls GetLastError
// is evaluated before the destructor runs, so CloseHandle cannot disturb the code it reports.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // A copy would close the same handle twice. AttributeWriter can still return a Handle by
    // value, since the returned temporary is built directly in the caller's variable.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return h != INVALID_HANDLE_VALUE; }
};

// Fills the status from an open handle for both the path and the descriptor lookups. It does not
// close `h`, which stays with the caller.
Result<FileStatus> FromHandle(HANDLE h, const std::string& path) {
    // The times are read before the type is asked for: under Wine that question moves the access
    // time. A pipe, console or other device is neither a regular file nor a folder, and may not
    // answer the first question at all.
    BY_HANDLE_FILE_INFORMATION info;
    const bool answered = GetFileInformationByHandle(h, &info);
    // Kept at once, because the calls that follow may overwrite the last error. It has a meaning
    // only when `answered` is false.
    const DWORD code = GetLastError();
    FILE_BASIC_INFO basic;
    // The change time needs this second query, as the first structure has no field for it. If the
    // query fails, the status is still returned, with `changed` at its default tv_nsec of -1.
    const bool changeKnown =
        answered && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
    // Comes before the check of `answered`, so a device that could not answer yields a default
    // status instead of an error.
    if (GetFileType(h) != FILE_TYPE_DISK) return {FileStatus{}, {}};
    if (!answered) return {{}, platform::win32::SystemError("stat", path, code)};
    FileStatus s;
    // The reparse test goes first and excludes the other two kinds: a junction also has the
    // directory attribute, yet is reported as a link and not as a folder.
    s.symlink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    s.folder = !s.symlink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    s.regular = !s.symlink && !s.folder;
    // The high half must be widened before the shift, or its bits would be lost. High 1 and low 0
    // make 4294967296 bytes.
    s.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
    s.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    s.times = {ToTimespec(info.ftLastAccessTime), ToTimespec(info.ftLastWriteTime)};
    s.identity = {info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    if (changeKnown) {
        // ChangeTime is a single 64-bit count of the same steps, split here into low and high
        // halves so that ToTimespec can convert it.
        const auto steps = static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
        s.changed = ToTimespec({static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)});
    }
    return {s, {}};
}

Result<FileStatus> StatusOfPath(const std::string& path, DWORD extraFlags) {
    // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW does not open folders. Asking for attributes
    // alone needs no right to read the file's contents.
    Handle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | extraFlags, nullptr));
    if (!h.valid()) return {{}, platform::win32::SystemError("stat", path, GetLastError())};
    return FromHandle(h.h, path);
}

// A second handle to the open file `fd` that may change its attributes and times (a descriptor
// opened for reading only may not).
Handle AttributeWriter(int fd) {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return Handle(INVALID_HANDLE_VALUE);
    // ReOpenFile makes a separate handle, so closing it leaves the descriptor and its own handle
    // open.
    return Handle(ReOpenFile(h, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, kShareAll, 0));
}

Error SetTimesOf(HANDLE h, const FileTimes& times, const std::string& path) {
    const FILETIME access = ToFiletime(times.access);
    const FILETIME modified = ToFiletime(times.modified);
    // The null argument leaves the creation time as it is.
    if (!SetFileTime(h, nullptr, &access, &modified))
        return platform::win32::SystemError("utimes", path, GetLastError());
    return {};
}

}  // namespace

Result<FileStatus> StatusOf(const std::string& path) {
    return StatusOfPath(path, 0);
}

Result<FileStatus> LinkStatusOf(const std::string& path) {
    // Opens the reparse point itself; without this flag the system would follow it to the target.
    return StatusOfPath(path, FILE_FLAG_OPEN_REPARSE_POINT);
}

Result<FileStatus> StatusOfFd(int fd, const std::string& path) {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return {{}, platform::win32::SystemError("stat", path, ERROR_INVALID_HANDLE)};
    return FromHandle(h, path);
}

// Only the owner's write bit 0200 counts: 0644 clears the read-only attribute and 0444 sets it.
// The attributes are read first so that the others, such as hidden, are written back unchanged.
Error SetModeFd(int fd, unsigned mode, const std::string& path) {
    Handle h = AttributeWriter(fd);
    FILE_BASIC_INFO basic{};
    if (!h.valid() || !GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic))
        return platform::win32::SystemError("chmod", path, GetLastError());
    const DWORD before = basic.FileAttributes;
    if (mode & 0200)
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else
        basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    // An attribute value of 0 means "no change" to the system, so a file whose only attribute was
    // read-only would stay read-only. FILE_ATTRIBUTE_NORMAL stands for having none.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (basic.FileAttributes == before) return {};
    // Zero times leave them as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    if (!SetFileInformationByHandle(h.h, FileBasicInfo, &basic, sizeof basic))
        return platform::win32::SystemError("chmod", path, GetLastError());
    return {};
}

Error SetTimesFd(int fd, const FileTimes& times, const std::string& path) {
    Handle h = AttributeWriter(fd);
    if (!h.valid()) return platform::win32::SystemError("utimes", path, GetLastError());
    return SetTimesOf(h.h, times, path);
}

Error SetTimes(const std::string& path, const FileTimes& times) {
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so links are followed; the backup flag lets
    // folders be given times too.
    Handle h(CreateFileW(Widen(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return platform::win32::SystemError("utimes", path, GetLastError());
    return SetTimesOf(h.h, times, path);
}

unsigned NewFileMode() {
    // There is no umask to take off; this is also the mode FromHandle reports for a file that is
    // not read-only.
    return 0666;
}

void ChownLikeBestEffort(const std::string&, const FileStatus&) {
    // A new file belongs to the user who made it, who is the user the server runs as.
}

Error MakeFolder(const std::string& path, unsigned, bool existingIsFine) {
    if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return {};
    // Read before anything else can replace it, since the code both decides whether the folder
    // already exists and goes into the message.
    const DWORD code = GetLastError();
    if (existingIsFine && code == ERROR_ALREADY_EXISTS) return {};
    return platform::win32::SystemError("mkdir", path, code);
}

}  // namespace vorlin::platform
