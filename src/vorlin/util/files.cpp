#include "vorlin/util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "vorlin/util/path.hpp"
#include "vorlin/util/unique_fd.hpp"

namespace vorlin::util {
namespace {

// Lower-cases an extension for the image test. ASCII letters, plus the one non-ASCII character
// whose simple lower-case mapping is an ASCII letter used by the extensions (U+0130 -> "i").
std::string LowerExtension(std::string_view ext) {
    std::string out;
    out.reserve(ext.size());
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == '\xC4' && i + 1 < ext.size() && ext[i + 1] == '\xB0') {
            out.push_back('i');
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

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

// `folder` (already cleaned) joined with an entry name, which holds no separator and is not
// "." or "..", so the result is clean too.
std::string JoinEntry(const std::string& folder, const std::string& name) {
    std::string entry;
    entry.reserve(folder.size() + 1 + name.size());
    entry += folder;
    if (folder.empty() || !path::native::IsSeparator(folder.back()))
        entry += path::native::kSeparator;
    entry += name;
    return entry;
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
            std::string entry = JoinEntry(folder, e.name);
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

// The destination's folder: everything before its last separator, cleaned; "." without one.
std::string FolderOf(const std::string& p) {
    size_t cut = std::string::npos;
    for (size_t i = p.size(); i > 0; --i) {
        if (path::native::IsSeparator(p[i - 1])) {
            cut = i - 1;
            break;
        }
    }
    if (cut == std::string::npos) return ".";
    return path::native::Clean(p.substr(0, cut + 1));
}

}  // namespace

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

bool IsImageFileName(std::string_view p) {
    std::string ext = LowerExtension(path::Extension(p));
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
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

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::error_code(errnum, std::generic_category()).message();
    return Error::New(std::move(text));
}

}  // namespace vorlin::util
