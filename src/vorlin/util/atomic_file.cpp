#include "vorlin/util/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "vorlin/util/digest.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/path.hpp"

namespace vorlin::util {
namespace {

// The folder part of `path` as the system reads it ("." for a bare name).
std::string_view LastElement(std::string_view path) {
    const size_t cut = path.find_last_of('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A name part no other call of this process or another process picks at the same time: the
// process ID keeps processes apart (and tells whether the writer is still alive), a counter and
// a random number keep the calls apart.
std::string UniquePart() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    char text[64];
    std::snprintf(text, sizeof text, "%ld-%llu-%08llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)),
                  static_cast<unsigned long long>(random() & 0xffffffffu));
    return text;
}

// Reads the whole of `in` into `out` by chunks; `onChunk` sees every chunk.
template <typename OnChunk>
Error ReadChunks(int fd, const std::string& path, OnChunk onChunk) {
    std::unique_ptr<char[]> buffer(new char[1 << 16]);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), 1 << 16);
        if (n < 0) {
            if (errno == EINTR) continue;
            return SystemError("read", path, errno);
        }
        if (n == 0) return {};
        if (Error err = onChunk(buffer.get(), static_cast<size_t>(n))) return err;
    }
}

}  // namespace

TempFile::~TempFile() {
    Remove();
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        Remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void TempFile::Remove() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

Result<TempFile> CreateTempBeside(const std::string& target) {
    // The folder as `target` spells it (nothing for a bare name), so a relative target gives a
    // relative temporary in the same place.
    const size_t cut = target.find_last_of('/');
    const std::string folder = cut == std::string::npos ? "" : target.substr(0, cut + 1);
    const std::string ext(path::Extension(LastElement(target)));
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string full = folder + std::string(kTempPrefix) + UniquePart() + ext;
        const int fd =
            ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            TempFile temp;
            temp.path_ = std::move(full);
            temp.fd_.Reset(fd);
            return {std::move(temp), {}};
        }
        if (errno != EEXIST) return {{}, SystemError("create", full, errno)};
    }
    return {{}, SystemError("create", target, EEXIST)};
}

bool IsTempName(std::string_view path) {
    return LastElement(path).substr(0, kTempPrefix.size()) == kTempPrefix;
}

bool IsStaleTemp(std::string_view path) {
    if (!IsTempName(path)) return false;
    std::string_view rest = LastElement(path).substr(kTempPrefix.size());
    long pid = 0;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 10)
        pid = pid * 10 + (rest[digits++] - '0');
    if (digits == 0 || digits >= rest.size() || rest[digits] != '-' || pid <= 0) return false;
    if (pid == ::getpid()) return false;
    // Only a process that certainly does not exist; one we may not signal still counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

mode_t NewFileMode() {
    // Setting the umask to learn it would change it for a moment for every thread (and for
    // tools started in that moment); /proc tells it without that.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

Error SealFile(const std::string& path, mode_t mode, bool durable) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return SystemError("open", path, errno);
    if (::fchmod(fd.get(), mode) != 0) return SystemError("chmod", path, errno);
    if (durable) return platform::SyncFd(fd.get(), path);
    return {};
}

RenameResult CopyFileAtomic(const std::string& src, const std::string& dst, CopyOptions options) {
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | (options.srcNoFollow ? O_NOFOLLOW : 0)));
    if (!in.valid()) return {SystemError("open", src, errno), errno};
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return {SystemError("stat", src, errno), errno};
    if (!S_ISREG(st.st_mode)) return {SystemError("open", src, EINVAL), EINVAL};

    // A named result rather than a structured binding: the lambda below captures the file.
    Result<TempFile> created = CreateTempBeside(dst);
    if (created.err) return {created.err, 0};
    TempFile& temp = created.value;
    if (Error e = ReadChunks(in.get(), src, [&](const char* data, size_t n) {
            return WriteAll(temp.fd(), {data, n}, temp.path());
        }))
        return {e, 0};
    if (::fchmod(temp.fd(), st.st_mode & 07777) != 0)
        return {SystemError("chmod", temp.path(), errno), 0};
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(temp.fd(), times) != 0) return {SystemError("utimes", temp.path(), errno), 0};
    if (options.durable) {
        if (Error e = platform::SyncFd(temp.fd(), temp.path())) return {e, 0};
    }
    const RenameResult renamed = options.noReplace ? platform::RenameNoReplace(temp.path(), dst)
                                                   : platform::RenameReplacing(temp.path(), dst);
    if (renamed.err) return renamed;
    temp.Keep();
    if (options.durable) {
        if (Error e = platform::SyncFolderOf(dst)) return {e, 0};
    }
    return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view bytes, bool durable) {
    auto [temp, err] = CreateTempBeside(path);
    if (err) return err;
    if (Error e = WriteAll(temp.fd(), bytes, temp.path())) return e;
    if (::fchmod(temp.fd(), NewFileMode()) != 0) return SystemError("chmod", temp.path(), errno);
    if (durable) {
        if (Error e = platform::SyncFd(temp.fd(), temp.path())) return e;
    }
    if (Error e = platform::RenameReplacing(temp.path(), path).err) return e;
    temp.Keep();
    if (durable) return platform::SyncFolderOf(path);
    return {};
}

Result<bool> SameContent(const std::string& cacheFile, const std::string& other) {
    UniqueFd a(::open(cacheFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!a.valid()) return {false, SystemError("open", cacheFile, errno)};
    UniqueFd b(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    if (!b.valid()) return {false, SystemError("open", other, errno)};
    struct stat sa {
    }, sb{};
    if (::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0)
        return {false, SystemError("stat", cacheFile, errno)};
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return {false, {}};
    std::unique_ptr<char[]> other_(new char[1 << 16]);
    bool same = true;
    Error err = ReadChunks(a.get(), cacheFile, [&](const char* data, size_t n) -> Error {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(b.get(), other_.get() + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return SystemError("read", other, errno);
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        if (got != n || std::memcmp(data, other_.get(), n) != 0) {
            same = false;
            return Error::New("differ");  // stops the reading
        }
        return {};
    });
    if (!same) return {false, {}};
    if (err) return {false, err};
    char extra;
    if (::read(b.get(), &extra, 1) != 0) return {false, {}};  // `other` grew meanwhile
    return {true, {}};
}

Result<std::string> Sha256OfFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {{}, SystemError("open", path, errno)};
    Digest digest(DigestKind::Sha256);
    if (Error err = ReadChunks(fd.get(), path, [&](const char* data, size_t n) -> Error {
            digest.Update({data, n});
            return {};
        }))
        return {{}, err};
    return {Hex(digest.Finish()), {}};
}

}  // namespace vorlin::util
