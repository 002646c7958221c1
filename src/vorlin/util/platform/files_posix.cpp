// The file utilities on POSIX systems: descriptors, openat and friends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/files.hpp"
#include "vorlin/util/platform/processors.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {
namespace {

using util::IsImageFileName;
using util::JoinFolderEntry;
using util::kMaxScanDepth;
using util::SystemError;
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

// The walk of one given folder, its folders listed by several threads at once: a tree of many
// folders is mostly waiting for the file system, one folder after the other. Each folder's part
// (its images, its sub-folders, a failure) is kept in the order of its sorted names and the parts
// are put together afterwards in the order of a walk by one thread, which is what the caller gets:
// the same files, the same warnings, and a failure that ends the walk at the same place.
class FolderWalk {
  public:
    // Walks the open folder `fd`, named `folder`, and appends what it finds to `found`.
    static void Run(UniqueFd fd, std::string folder,
                    std::vector<std::pair<std::string, FileInfo>>& found) {
        FolderWalk walk;
        walk.results_.emplace_back();
        walk.queue_.push_back({nullptr, {}, std::move(fd), std::move(folder), 0, 0});
        walk.pending_ = 1;
        walk.Work();
        for (std::thread& helper : walk.helpers_) helper.join();
        walk.Assemble(found);
    }

  private:
    // One part of a folder's listing, in the order of its names.
    struct Item {
        enum class Kind { Image, Folder, TooDeep } kind;
        std::string path;      // Image: the file; TooDeep: the folder left out
        FileInfo info;         // Image
        std::size_t part = 0;  // Folder: the index of its own part
    };
    struct Part {
        std::vector<Item> items;
        std::size_t images = 0;  // of the items
        bool failed = false;     // a failure ended the walk here, after the items
    };
    // A folder to list: opened through its parent's descriptor (never following a link), or the
    // given folder's own descriptor.
    struct Job {
        std::shared_ptr<const UniqueFd> parent;
        std::string name;
        UniqueFd fd;
        std::string path;
        int depth = 0;  // the given folder is level 0
        std::size_t part = 0;
    };
    static constexpr unsigned kMaxThreads = 8;

    void Work() {
        for (;;) {
            Job job;
            Part* part = nullptr;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return !queue_.empty() || pending_ == 0; });
                if (queue_.empty()) return;
                // Last in, first out: the open descriptors stay few, about one per level.
                job = std::move(queue_.back());
                queue_.pop_back();
                part = &results_[job.part];  // a deque's elements stay where they are
            }
            List(job, *part);
            std::lock_guard lock(mu_);
            if (--pending_ == 0) wake_.notify_all();
        }
    }

    // The status of an entry is taken only where it is needed: for image files (their size) and
    // where the listing did not tell the entry's type. Folders are opened without following links,
    // so a folder that turned into a link since the listing fails like a failed status would.
    void List(Job& job, Part& part) {
        UniqueFd fd = job.parent
                          ? UniqueFd(::openat(job.parent->get(), job.name.c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
                          : std::move(job.fd);
        job.parent.reset();
        if (!fd.valid()) {
            part.failed = true;
            return;
        }
        auto statFd = std::make_shared<const UniqueFd>(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        std::vector<Entry> entries;
        if (!statFd->valid() || !ListSorted(std::move(fd), entries)) {
            part.failed = true;
            return;
        }
        for (const Entry& e : entries) {
            const bool knownFolder = e.type == DT_DIR;
            const bool imageName = !knownFolder && IsImageFileName(e.name);
            if (!knownFolder && e.type != DT_UNKNOWN && !imageName) continue;
            std::string entry = JoinFolderEntry(job.path, e.name);
            if (!knownFolder) {
                struct stat st;
                if (::fstatat(statFd->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    part.failed = true;
                    return;
                }
                if (!S_ISDIR(st.st_mode)) {
                    if (imageName && RegularOrLinkToOne(statFd->get(), e.name.c_str(), st)) {
                        part.items.push_back({Item::Kind::Image, std::move(entry), InfoOf(st)});
                        ++part.images;
                    }
                    continue;
                }
            }
            if (job.depth + 1 > kMaxScanDepth) {
                part.items.push_back({Item::Kind::TooDeep, std::move(entry), {}});
                continue;
            }
            std::lock_guard lock(mu_);
            const std::size_t index = results_.size();
            results_.emplace_back();
            part.items.push_back({Item::Kind::Folder, {}, {}, index});
            queue_.push_back({statFd, e.name, {}, std::move(entry), job.depth + 1, index});
            ++pending_;
            wake_.notify_one();
            // A helper joins while there is more than one folder waiting.
            if (queue_.size() > 1 && helpers_.size() + 1 < threads_) {
                try {
                    helpers_.emplace_back([this] {
                        SpreadNewThread();
                        Work();
                    });
                } catch (const std::system_error&) {
                    threads_ = static_cast<unsigned>(helpers_.size()) + 1;
                }
            }
        }
    }

    // The parts in the order one thread would have walked them, until the first failure.
    void Assemble(std::vector<std::pair<std::string, FileInfo>>& found) {
        // Grown once, at least twofold: the walks of several given paths append in turn.
        std::size_t images = found.size();
        for (const Part& part : results_) images += part.images;
        if (images > found.capacity()) found.reserve(std::max(images, 2 * found.capacity()));
        std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};  // part, next item
        while (!stack.empty()) {
            auto& [index, next] = stack.back();
            Part& part = results_[index];
            if (next == part.items.size()) {
                if (part.failed) return;
                stack.pop_back();
                continue;
            }
            Item& item = part.items[next++];
            switch (item.kind) {
                case Item::Kind::Image:
                    found.emplace_back(std::move(item.path), item.info);
                    break;
                case Item::Kind::TooDeep:
                    log::Warn("scan: {} is more than {} folders deep; not walked", item.path,
                              kMaxScanDepth);
                    break;
                case Item::Kind::Folder:
                    stack.emplace_back(item.part, 0);  // `index` and `next` are not used after
                    break;
            }
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Job> queue_;
    std::deque<Part> results_;
    std::size_t pending_ = 0;  // folders queued or being listed
    std::vector<std::thread> helpers_;
    unsigned threads_ = std::min(std::max(AvailableProcessors(), 1u), kMaxThreads);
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
        FolderWalk::Run(std::move(fd), path::native::Clean(given), found);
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

Error TruncateFd(int fd, std::uint64_t size, const std::string& name) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return SystemError("truncate", name, errno);
    return {};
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
