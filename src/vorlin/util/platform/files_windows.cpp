// The file utilities on Windows: wide paths throughout, folders listed with FindFirstFileExW.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/files.hpp"
#include "vorlin/util/platform/unique_fd.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {
namespace {

using util::IsImageFileName;
using util::JoinFolderEntry;
using util::kMaxScanDepth;
using util::SystemError;
using win32::Widen;
namespace path = util::path;

// Links and junctions are reparse points: never followed, handled as files.
FileInfo InfoOf(DWORD attributes, DWORD sizeHigh, DWORD sizeLow) {
    FileInfo info;
    // A link or junction to a folder can carry the directory attribute as well, so the reparse
    // test comes first and keeps isDir false. WalkFolder then treats it as a file, and a junction
    // pointing back up the tree cannot make the walk go round in circles.
    info.isSymlink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    info.isDir = !info.isSymlink && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit DWORD by 32 is
    // undefined. High 1 and low 5 give 4294967296 + 5 = 4294967301 bytes.
    info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow);
    return info;
}

// Lets a unique_ptr own a search handle on every way out; such handles are ended by FindClose, not
// by CloseHandle.
struct FindCloser {
    void operator()(HANDLE h) const { FindClose(h); }
};

struct Entry {
    std::string name;  // UTF-8
    FileInfo info;
    // std::string compares bytes as unsigned values, so case counts and no locale has a say:
    // "Z.png" (0x5A) comes before "a.png" (0x61), and names with non-ASCII characters follow the
    // ASCII ones they share a prefix with.
    bool operator<(const Entry& other) const { return name < other.name; }
};

// The entries of `folder`, sorted by the bytes of their UTF-8 names; false when it cannot be read.
// The listing carries each entry's attributes and size, so no entry needs a status of its own.
bool ListSorted(const std::string& folder, std::vector<Entry>& entries) {
    WIN32_FIND_DATAW data;
    // FindExInfoBasic leaves out the short 8.3 names, which nothing here reads. The first entry
    // arrives with this call, which is why the loop below tests for more only at its end.
    std::unique_ptr<void, FindCloser> find(
        FindFirstFileExW(Widen(JoinFolderEntry(folder, "*")).c_str(), FindExInfoBasic, &data,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (find.get() == INVALID_HANDLE_VALUE) {
        // A failed search gives INVALID_HANDLE_VALUE, which is not null, so the unique_ptr would
        // pass it to FindClose unless it is released first.
        find.release();
        return false;
    }
    do {
        const wchar_t* n = data.cFileName;
        // Drops the folder itself and its parent, which would otherwise send the walk round again
        // or upwards; names such as ".a" or "..b" stay. In a do-while, continue goes to the
        // condition, so the next entry is still fetched.
        if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
        entries.push_back({win32::Narrow(n),
                           InfoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow)});
    } while (FindNextFileW(find.get(), &data));
    // FindNextFileW returns false both at the end and on failure; only the error code tells them
    // apart. It is read before anything else can call the system and change it. On failure the
    // entries read so far stay in the vector, unsorted.
    if (GetLastError() != ERROR_NO_MORE_FILES) return false;
    std::sort(entries.begin(), entries.end());
    return true;
}

// Whether `path`, followed when it is a link or junction, is a regular file on a disk (not a
// folder, pipe, console or other device). Asked of links and of paths given directly, whose
// names may lead anywhere; a plain listed entry is a disk file already.
bool IsRegularFileFollowed(const std::string& path) {
    // Asking only for the attributes opens the target without access to its data. Backup semantics
    // let a folder be opened too, so that the attribute test below decides about it. Leaving out
    // FILE_FLAG_OPEN_REPARSE_POINT is what makes the open follow links; one whose target is gone
    // fails here and counts as not regular.
    HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(h);
    return regular;
}

// One folder of the walk: its path, its sorted entries and the next one to visit.
struct Frame {
    std::string path;
    std::vector<Entry> entries;
    // Index into entries; equal to entries.size() when the folder is finished.
    size_t next = 0;
};

// Gathers the images of several given paths, one WalkGiven call after another, into a single list.
class Scanner {
  public:
    // In the order of the walk, with files and subfolders taken together by name: a.png, a folder
    // b holding c.png, then d.png come out as a.png, c.png in b, d.png. Nothing removes
    // duplicates, so a file reached from two given paths appears twice.
    std::vector<std::pair<std::string, FileInfo>> found;

    // A path whose attributes cannot be read adds nothing. The attributes are those of a link
    // itself, so a given link to a folder takes the file branch and is turned down there, not
    // walked. The result of WalkFolder is not used: what was found before a failure stays in the
    // list.
    void WalkGiven(const std::string& given) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(Widen(given).c_str(), GetFileExInfoStandard, &data)) return;
        const FileInfo info = InfoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
        if (!info.isDir) {
            if (IsImageFileName(given) && IsRegularFileFollowed(given))
                found.emplace_back(given, info);
            return;
        }
        WalkFolder(path::native::Clean(given));
    }

  private:
    // The frame is pushed only once its listing is complete, so a failure leaves the stack as it
    // was.
    static bool Enter(std::string folder, std::vector<Frame>& stack) {
        Frame frame{std::move(folder), {}, 0};
        if (!ListSorted(frame.path, frame.entries)) return false;
        stack.push_back(std::move(frame));
        return true;
    }

    // Depth first with an explicit stack (no nesting of folders can exhaust the thread's stack);
    // false when a failure ends the walk of the given path.
    bool WalkFolder(std::string folder) {
        std::vector<Frame> stack;
        if (!Enter(std::move(folder), stack)) return false;
        while (!stack.empty()) {
            Frame& top = stack.back();
            // Also the way out for an empty folder, which is popped on the pass after it was
            // entered.
            if (top.next == top.entries.size()) {
                stack.pop_back();
                continue;
            }
            // The index moves on before the entry is handled, so when a subfolder's frame is
            // popped this folder continues with the next sibling.
            const Entry& e = top.entries[top.next++];
            std::string entry = JoinFolderEntry(top.path, e.name);
            if (!e.info.isDir) {
                // The name is tested first, so that only links with an image name cost an open of
                // their target. The info stored for a link is the link's own, not its target's.
                if (IsImageFileName(e.name) && (!e.info.isSymlink || IsRegularFileFollowed(entry)))
                    found.emplace_back(std::move(entry), e.info);
                continue;
            }
            // The given folder is frame 1, so the stack size is the depth of `entry` below it.
            // Were kMaxScanDepth 2, a folder two levels down would be entered (2 > 2 is false) and
            // one three levels down skipped (3 > 2). Unlike a folder that cannot be listed, one
            // too deep is passed over and the walk goes on.
            if (stack.size() > static_cast<size_t>(kMaxScanDepth)) {
                log::Warn("scan: {} is more than {} folders deep; not walked", entry,
                          kMaxScanDepth);
                continue;
            }
            // `top` and `e` are not used past this point: the push may move them.
            if (!Enter(std::move(entry), stack)) return false;
        }
        return true;
    }
};

}  // namespace

namespace {

// The descriptor, or -1 with errno set.
int OpenDescriptor(const std::string& path, int flags, int mode) {
    // CreateFileW rather than _wopen: the C runtime's open shares no deletion, so an open file
    // could be neither renamed nor deleted, and it always follows reparse points.
    DWORD access = GENERIC_READ;
    // _O_RDONLY is 0 and cannot be tested as a bit, so the access bits are masked out and
    // compared, with reading as the default.
    if ((flags & _O_ACCMODE) == _O_WRONLY) access = GENERIC_WRITE;
    if ((flags & _O_ACCMODE) == _O_RDWR) access = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if (flags & _O_CREAT) {
        // Exclusive creation wins over truncation, because CREATE_NEW fails when the file exists
        // and so leaves nothing to truncate. With _O_CREAT alone an existing file is opened with
        // its content kept.
        disposition = (flags & _O_EXCL)    ? CREATE_NEW
                      : (flags & _O_TRUNC) ? CREATE_ALWAYS
                                           : OPEN_ALWAYS;
    } else if (flags & _O_TRUNC) {
        // Windows grants TRUNCATE_EXISTING only together with GENERIC_WRITE, so _O_TRUNC with
        // read-only access fails in CreateFileW.
        disposition = TRUNCATE_EXISTING;
    }
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    // As with a POSIX mode, this marks a file created here without taking write access from the
    // handle being returned.
    if ((flags & _O_CREAT) && !(mode & _S_IWRITE)) attributes = FILE_ATTRIBUTE_READONLY;
    const bool noFollow = (flags & kOpenNoFollow) != 0;
    // Opens the link itself. Without this flag the handle would be the target's, and the reparse
    // test below could never see a link.
    if (noFollow) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = CreateFileW(Widen(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Callers such as OpenFd build their error from errno, so the Windows code is translated.
        errno = win32::ErrnoOf(GetLastError());
        return -1;
    }
    if (noFollow) {
        BY_HANDLE_FILE_INFORMATION info;
        // Asks the open handle rather than the path, so the answer is about the very file that was
        // opened even if the name changes meanwhile. A failed query is refused like a link, with
        // ELOOP, the code POSIX uses for O_NOFOLLOW.
        if (!GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            CloseHandle(h);
            errno = ELOOP;
            return -1;
        }
    }
    // On success the descriptor owns the handle, and _close ends both; on failure the handle is
    // still ours to close.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h),
                                     (flags & (_O_RDONLY | _O_WRONLY | _O_RDWR | _O_APPEND)));
    if (fd < 0) {
        CloseHandle(h);
        return -1;
    }
    ::_setmode(fd, _O_BINARY);
    return fd;
}

}  // namespace

// `mode` matters only when `flags` holds _O_CREAT. On failure the UniqueFd in the result is empty.
Result<UniqueFd> OpenFd(const std::string& path, int flags, int mode) {
    UniqueFd fd(OpenDescriptor(path, flags, mode));
    if (!fd.valid()) return {{}, SystemError("open", path, errno)};
    return {std::move(fd), {}};
}

Result<UniqueFd> OpenForReadingNoWait(const std::string& path, int flags) {
    // Opening a pipe's client end or a device does not wait here; what it is, the status of the
    // handle tells (platform::StatusOfFd).
    return OpenFd(path, _O_RDONLY | flags);
}

// The handle is borrowed: it still belongs to `fd` and ends when that is closed, so it must not be
// passed to CloseHandle.
NativeFile NativeOf(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// The C runtime cannot give up a handle without closing it, so the caller gets a duplicate with
// the same access and closes it with CloseHandle. `fd` is closed in either case, even when the
// result is INVALID_HANDLE_VALUE.
NativeFile ReleaseToNative(int fd) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), NativeOf(fd), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        copy = INVALID_HANDLE_VALUE;
    ::_close(fd);
    return copy;
}

// The size of `out` says how much to read, and it is all or nothing: reaching the end of the file
// early returns false with `out` partly overwritten. An empty `out` succeeds without a read.
bool ReadFileAt(NativeFile file, std::uint64_t offset, std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        // ReadFile takes a 32-bit count, so large reads go in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls, at offset, offset + 1 GiB and offset + 2 GiB.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(file, out.data() + done, want, &got, &where) || got == 0) return false;
        done += got;
    }
    return true;
}

// Makes a single call, so it may return fewer bytes than `size`; callers that need them all must
// go on from offset plus the count.
Result<std::size_t> ReadSomeAt(NativeFile file, std::uint64_t offset, char* out, std::size_t size,
                               const std::string& name) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(file, out, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &got, &where)) {
        const DWORD code = GetLastError();
        // With an offset given, a read at or past the end fails with this code; it is turned into
        // 0 bytes without an error.
        if (code == ERROR_HANDLE_EOF) return {0, {}};
        return {0, win32::SystemError("read", name, code)};
    }
    return {got, {}};
}

Error RemoveFile(const std::string& path) {
    if (!DeleteFileW(Widen(path).c_str()))
        return win32::SystemError("remove", path, GetLastError());
    return {};
}

Error RemoveFileIfPresent(const std::string& path) {
    if (!DeleteFileW(Widen(path).c_str())) {
        const DWORD code = GetLastError();
        // A missing parent folder counts as absent too, not only a missing file.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return win32::SystemError("remove", path, code);
    }
    return {};
}

std::string PathText(const std::filesystem::path& p) {
    return win32::Narrow(p.native());
}

// Built from the wide form because std::filesystem::path would read a narrow string in the
// process's ANSI code page, not as UTF-8.
std::filesystem::path FsPath(const std::string& path) {
    return std::filesystem::path(Widen(path));
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        // _write returns an int, so a chunk must stay below 2 GiB for its count to fit.
        const unsigned chunk =
            bytes.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes.size());
        const int n = ::_write(fd, bytes.data(), chunk);
        if (n < 0) return SystemError("write", path, errno);
        // Drops only what was written, so a short write is continued from where it stopped.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// One call, capped at 1 GiB for the int result; 0 bytes without an error means the end.
Result<std::size_t> ReadSome(int fd, char* out, std::size_t size, const std::string& name) {
    const int n = ::_read(fd, out, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
    if (n < 0) return {0, SystemError("read", name, errno)};
    return {static_cast<std::size_t>(n), {}};
}

// A size beyond the current end extends the file with zero bytes.
Error TruncateFd(int fd, std::uint64_t size, const std::string& name) {
    if (::_chsize_s(fd, static_cast<__int64>(size)) != 0)
        return SystemError("truncate", name, errno);
    return {};
}

Error Close(UniqueFd fd, const std::string& name) {
    // The descriptor is released first, so that the UniqueFd does not close the same number a
    // second time when it goes out of scope.
    if (::_close(fd.Release()) != 0) return SystemError("close", name, errno);
    return {};
}

std::vector<std::pair<std::string, FileInfo>> WalkImages(const std::vector<std::string>& paths) {
    Scanner scanner;
    for (const std::string& given : paths) scanner.WalkGiven(given);
    // A member of a local is not moved on return by itself; without std::move the whole list would
    // be copied.
    return std::move(scanner.found);
}

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    // Checked ahead of the listing so that a missing path and a path that is a file give different
    // errors. A link to a folder has the directory attribute and passes.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return {{}, win32::SystemError("list", path, GetLastError())};
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return {{}, Error::New(ErrorKind::kInvalid, "list " + path + ": not a folder")};
    WIN32_FIND_DATAW data;
    std::unique_ptr<void, FindCloser> find(
        FindFirstFileExW(Widen(JoinFolderEntry(path, "*")).c_str(), FindExInfoBasic, &data,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (find.get() == INVALID_HANDLE_VALUE) {
        find.release();
        return {{}, win32::SystemError("list", path, GetLastError())};
    }
    std::vector<FolderEntry> entries;
    do {
        const wchar_t* n = data.cFileName;
        if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
        const DWORD a = data.dwFileAttributes;
        FolderEntry entry{win32::Narrow(n), FolderEntry::Kind::File,
                          n[0] == L'.' || (a & FILE_ATTRIBUTE_HIDDEN) != 0};
        // Tested before the directory attribute, so a junction or a link to a folder is a Link,
        // not a Folder.
        if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            entry.kind = FolderEntry::Kind::Link;
        } else if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            entry.kind = FolderEntry::Kind::Folder;
        }
        entries.push_back(std::move(entry));
    } while (FindNextFileW(find.get(), &data));
    // Unlike WalkImages, a listing that breaks off yields an error and no entries.
    if (GetLastError() != ERROR_NO_MORE_FILES)
        return {{}, win32::SystemError("list", path, GetLastError())};
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return {std::move(entries), {}};
}

}  // namespace vorlin::platform
