// The file utilities on POSIX systems: descriptors, openat and friends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "vorlin/util/platform/files.hpp"

#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/unique_fd.hpp"

namespace vorlin::platform {
namespace {

using util::IsImageFileName;
using util::JoinFolderEntry;
using util::kMaxScanDepth;
using util::SystemError;
using util::UniqueFd;
namespace path = util::path;

FileInfo InfoOf(const struct stat& st) {
    FileInfo info;
    info.size = static_cast<std::int64_t>(st.st_size);
    info.isDir = S_ISDIR(st.st_mode);
    info.isSymlink = S_ISLNK(st.st_mode);
    return info;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// One folder entry: its name and the type the listing reported (DT_UNKNOWN when the file
// system does not say).
struct Entry {
    std::string name;
    unsigned char type;
    bool operator<(const Entry& other) const { return name < other.name; }
};

// Lists the entries of the open folder `dirFd` (which the listing takes over), sorted by the
// bytes of their names. Returns false when the folder cannot be read.
bool ListSorted(UniqueFd dirFd, std::vector<Entry>& entries) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dirFd.get()));
    if (!dir) return false;
    dirFd.Release();  // now owned by `dir`
    errno = 0;
    while (struct dirent* e = ::readdir(dir.get())) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        entries.push_back({n, e->d_type});
        errno = 0;
    }
    if (errno != 0) return false;
    std::sort(entries.begin(), entries.end());
    return true;
}

// Only regular files are images: a symbolic link counts when its target is one (taken through
// `dirFd`, the folder holding `name`), with the link's own status `st`.
bool RegularOrLinkToOne(int dirFd, const char* name, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISLNK(st.st_mode)) return false;
    struct stat target;
    return ::fstatat(dirFd, name, &target, 0) == 0 && S_ISREG(target.st_mode);
}

// One folder of the walk: a descriptor for the status of its entries and the opening of its
// subfolders, its path, its sorted entries and the next one to visit.
struct Frame {
    UniqueFd fd;
    std::string path;
    std::vector<Entry> entries;
    size_t next = 0;
};

class Scanner {
  public:
    // Images in walking order; a path met twice keeps the information of its last visit.
    std::vector<std::pair<std::string, FileInfo>> found;

    void WalkGiven(const std::string& given) {
        struct stat st;
        if (::lstat(given.c_str(), &st) != 0) return;
        if (!S_ISDIR(st.st_mode)) {
            if (IsImageFileName(given) && RegularOrLinkToOne(AT_FDCWD, given.c_str(), st))
                found.emplace_back(given, InfoOf(st));
            return;
        }
        UniqueFd fd(::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return;
        WalkFolder(std::move(fd), path::native::Clean(given));
    }

  private:
    // Lists the open folder `fd` (which it takes over) onto the stack; false when it cannot.
    static bool Enter(UniqueFd fd, std::string folder, std::vector<Frame>& stack) {
        UniqueFd statFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!statFd.valid()) return false;
        Frame frame{std::move(statFd), std::move(folder), {}, 0};
        if (!ListSorted(std::move(fd), frame.entries)) return false;
        stack.push_back(std::move(frame));
        return true;
    }

    // Depth first, in the order of the sorted names, with an explicit stack rather than
    // recursion, so that no nesting of folders can exhaust the thread's stack. Returns false when
    // a failure ends the walk of the given path. The status of an entry is taken only where it is
    // needed: for image files (their size) and where the listing did not tell the entry's type.
    // Folders are opened without following links, so a folder that turned into a link since the
    // listing fails like a failed status would.
    bool WalkFolder(UniqueFd fd, std::string folder) {
        std::vector<Frame> stack;
        if (!Enter(std::move(fd), std::move(folder), stack)) return false;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.entries.size()) {
                stack.pop_back();
                continue;
            }
            const Entry& e = top.entries[top.next++];
            const bool knownFolder = e.type == DT_DIR;
            const bool knownOther = e.type != DT_DIR && e.type != DT_UNKNOWN;
            if (knownOther && !IsImageFileName(e.name)) continue;
            std::string entry = JoinFolderEntry(top.path, e.name);
            if (!knownFolder) {
                struct stat st;
                if (::fstatat(top.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return false;
                if (!S_ISDIR(st.st_mode)) {
                    if (IsImageFileName(e.name) &&
                        RegularOrLinkToOne(top.fd.get(), e.name.c_str(), st))
                        found.emplace_back(std::move(entry), InfoOf(st));
                    continue;
                }
            }
            // The given folder is level 0; this entry is at level stack.size().
            if (stack.size() > static_cast<size_t>(kMaxScanDepth)) {
                log::Warn("scan: {} is more than {} folders deep; not walked", entry,
                          kMaxScanDepth);
                continue;
            }
            UniqueFd sub(::openat(top.fd.get(), e.name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) return false;
            // `top` and `e` are not used past this point: the push may move them.
            if (!Enter(std::move(sub), std::move(entry), stack)) return false;
        }
        return true;
    }
};

}  // namespace

Result<UniqueFd> OpenFd(const std::string& path, int flags, int mode) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd.valid()) return {{}, SystemError("open", path, errno)};
    return {std::move(fd), {}};
}

Result<UniqueFd> OpenForReadingNoWait(const std::string& path, int flags) {
    // No controlling terminal either, should the name lead to one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags));
    if (!fd.valid()) return {{}, SystemError("open", path, errno)};
    // Reads of the file itself block as usual.
    if (int got = ::fcntl(fd.get(), F_GETFL); got >= 0)
        ::fcntl(fd.get(), F_SETFL, got & ~O_NONBLOCK);
    return {std::move(fd), {}};
}

NativeFile NativeOf(int fd) {
    return fd;
}

NativeFile ReleaseToNative(int fd) {
    return fd;
}

bool ReadFileAt(NativeFile file, std::uint64_t offset, std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(file, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Result<std::size_t> ReadSomeAt(NativeFile file, std::uint64_t offset, char* out, std::size_t size,
                               const std::string& name) {
    for (;;) {
        const ssize_t n = ::pread(file, out, size, static_cast<off_t>(offset));
        if (n >= 0) return {static_cast<std::size_t>(n), {}};
        if (errno != EINTR) return {0, SystemError("read", name, errno)};
    }
}

Error RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
    return {};
}

Error RemoveFileIfPresent(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("remove", path, errno);
    return {};
}

std::string PathText(const std::filesystem::path& p) {
    return p.native();
}

std::filesystem::path FsPath(const std::string& path) {
    return std::filesystem::path(path);
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return SystemError("write", path, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::size_t> ReadSome(int fd, char* out, std::size_t size, const std::string& name) {
    for (;;) {
        const ssize_t n = ::read(fd, out, size);
        if (n >= 0) return {static_cast<std::size_t>(n), {}};
        if (errno != EINTR) return {0, SystemError("read", name, errno)};
    }
}

Error Close(UniqueFd fd, const std::string& name) {
    if (::close(fd.Release()) != 0) return SystemError("close", name, errno);
    return {};
}

std::vector<std::pair<std::string, FileInfo>> WalkImages(const std::vector<std::string>& paths) {
    Scanner scanner;
    for (const std::string& given : paths) scanner.WalkGiven(given);
    return std::move(scanner.found);
}

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        // ENOTDIR also names a file on the way to `path`: then `path` does not exist.
        struct stat st;
        if (err == ENOTDIR && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return {{}, Error::New(ErrorKind::kInvalid, "list " + path + ": not a folder")};
        return {{}, SystemError("list", path, err)};
    }
    UniqueFd statFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    std::vector<Entry> listed;
    if (!statFd.valid() || !ListSorted(std::move(fd), listed))
        return {{}, SystemError("list", path, errno)};
    std::vector<FolderEntry> entries;
    entries.reserve(listed.size());
    for (const Entry& e : listed) {
        FolderEntry entry{e.name, FolderEntry::Kind::Other, e.name.front() == '.'};
        unsigned char type = e.type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(statFd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISREG(st.st_mode) ? DT_REG
                   : S_ISLNK(st.st_mode) ? DT_LNK
                                         : DT_UNKNOWN;
        }
        if (type == DT_DIR) entry.kind = FolderEntry::Kind::Folder;
        if (type == DT_REG) entry.kind = FolderEntry::Kind::File;
        if (type == DT_LNK) entry.kind = FolderEntry::Kind::Link;
        entries.push_back(std::move(entry));
    }
    return {std::move(entries), {}};
}

}  // namespace vorlin::platform
