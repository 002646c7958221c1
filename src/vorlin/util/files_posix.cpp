// The file utilities on POSIX systems: descriptors, openat and friends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "vorlin/util/files.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/unique_fd.hpp"

namespace vorlin::util {
namespace {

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
bool ListSorted(util::UniqueFd dirFd, std::vector<Entry>& entries) {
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

class Scanner {
  public:
    // Images in walking order; a path met twice keeps the information of its last visit.
    std::vector<std::pair<std::string, FileInfo>> found;

    void WalkGiven(const std::string& given) {
        struct stat st;
        if (::lstat(given.c_str(), &st) != 0) return;
        if (!S_ISDIR(st.st_mode)) {
            if (IsImageFileName(given)) found.emplace_back(given, InfoOf(st));
            return;
        }
        util::UniqueFd fd(::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return;
        WalkFolder(std::move(fd), path::native::Clean(given));
    }

  private:
    // Returns false when a failure ends the walk of the given path. The status of an entry is
    // taken only where it is needed: for image files (their size) and where the listing did not
    // tell the entry's type. Folders are opened without following links, so a folder that turned
    // into a link since the listing fails like a failed status would.
    bool WalkFolder(util::UniqueFd fd, const std::string& folder) {
        util::UniqueFd statFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!statFd.valid()) return false;
        std::vector<Entry> entries;
        if (!ListSorted(std::move(fd), entries)) return false;
        for (const Entry& e : entries) {
            const bool knownFolder = e.type == DT_DIR;
            const bool knownOther = e.type != DT_DIR && e.type != DT_UNKNOWN;
            if (knownOther && !IsImageFileName(e.name)) continue;
            std::string entry = JoinFolderEntry(folder, e.name);
            if (!knownFolder) {
                struct stat st;
                if (::fstatat(statFd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return false;
                if (!S_ISDIR(st.st_mode)) {
                    if (IsImageFileName(e.name)) found.emplace_back(std::move(entry), InfoOf(st));
                    continue;
                }
            }
            util::UniqueFd sub(::openat(statFd.get(), e.name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) return false;
            if (!WalkFolder(std::move(sub), entry)) return false;
        }
        return true;
    }
};

}  // namespace

int OpenFd(const std::string& path, int flags, int mode) {
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

int OpenForReadingNoWait(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Reads of the file itself block as usual.
    if (fd >= 0) {
        if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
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

std::unordered_map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths) {
    Scanner scanner;
    for (const std::string& given : paths) scanner.WalkGiven(given);
    // Built in one go, sized once, instead of growing while the walk goes.
    std::unordered_map<std::string, FileInfo> result;
    result.reserve(scanner.found.size());
    for (auto& [p, info] : scanner.found) result.insert_or_assign(std::move(p), info);
    return result;
}

Error CopyFile(const std::string& src, const std::string& dst) {
    util::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return SystemError("open", src, errno);

    const std::string folder = FolderOf(dst);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);  // permission bits 0777, minus the umask
        if (ec) return SystemError("mkdir", folder, ec.value());
    }

    util::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (!out.valid()) return SystemError("open", dst, errno);

    std::unique_ptr<char[]> buffer(new char[1 << 16]);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.get(), 1 << 16);
        if (n < 0) {
            if (errno == EINTR) continue;
            return SystemError("read", src, errno);
        }
        if (n == 0) break;
        if (Error err = WriteAll(out.get(), {buffer.get(), static_cast<size_t>(n)}, dst))
            return err;
    }
    if (::close(out.Release()) != 0) return SystemError("close", dst, errno);
    return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {{}, SystemError("open", path, errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {{}, SystemError("stat", path, errno)};
    std::string bytes;
    bytes.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {{}, SystemError("read", path, errno)};
        }
        if (n == 0) return {std::move(bytes), {}};
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

Error WriteWholeFile(const std::string& path, std::string_view bytes) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return SystemError("open", path, errno);
    if (Error err = WriteAll(fd.get(), bytes, path)) return err;
    if (::close(fd.Release()) != 0) return SystemError("close", path, errno);
    return {};
}

}  // namespace vorlin::util
