/*
 * Claims a cache folder through a write lock on a file inside it, and lets other processes find
 * out who holds it. Taking and probing share the same path, open flags and whole-file range, so a
 * probe tests the very lock an owner takes. The pid is written only after the lock is granted and
 * read only once the lock is known to be held. The owner file is read without looking at the lock,
 * so a caller has to pair it with a probe.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "vorlin/util/platform/cache_lock.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {
namespace {

std::string LockPath(const std::string& dir) {
    return dir + (dir.ends_with('/') ? "" : "/") + kCacheLockName;
}

Error LockError(const std::string& what, const std::string& path, int errnum) {
    return Error::New(KindOfErrno(errnum), "cannot lock the cache folder: " + what + " " + path +
                                               ": " + std::strerror(errnum));
}

// The whole file, however long it grows.
struct flock WholeFile(short type) {
    // Zeroing also sets l_pid to 0, which the F_OFD commands require; they fail with EINVAL
    // otherwise.
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    return whole;
}

// The process ID the owner wrote; 0 when there is none or that process is gone (a new owner
// that has not written its own yet leaves its predecessor's there for a moment).
long OwnerPid(int fd) {
    char text[32] = {};
    // At most 31 bytes are read, so the last stays zero and ends the text for strtol: "4711\n"
    // gives 4711.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (pid <= 0 || end == text) return 0;
    // Signal 0 only tests for existence. EPERM means the process lives under another user, so its
    // pid still counts.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
    return pid;
}

// Opened without following a link and without blocking on a pipe planted under the name.
int OpenLockFile(const std::string& path, int flags) {
    return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

bool IsRegular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void CacheLock::release() {
    // Closing the only descriptor of the open file description lets go of its lock.
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

Result<CacheLock> LockCacheFolder(const std::string& dir) {
    const std::string path = LockPath(dir);
    const int fd = OpenLockFile(path, O_RDWR | O_CREAT);
    if (fd < 0) return {{}, LockError("open", path, errno)};
    CacheLock lock;
    // Owned from here on, so each error return below closes the descriptor, and with it any lock
    // already taken.
    lock.handle_ = fd;
    if (!IsRegular(fd))
        return {{},
                Error::New(ErrorKind::kInvalid,
                           "cannot lock the cache folder: " + path + " is not a regular file")};
    struct flock whole = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        const int errnum = errno;
        if (errnum != EAGAIN && errnum != EACCES) return {{}, LockError("lock", path, errnum)};
        return {{}, CacheInUseError(dir, OwnerPid(fd))};
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Between truncating and writing the file is empty, and a probe then reports the folder as
    // held with pid 0.
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return {{}, LockError("write", path, errno)};
    return {std::move(lock), {}};
}

Result<CacheLockState> ProbeCacheLock(const std::string& dir) {
    const std::string path = LockPath(dir);
    const platform::UniqueFd file(OpenLockFile(path, O_RDONLY));
    const int fd = file.get();
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {{}, {}};
        return {{}, LockError("open", path, errno)};
    }
    if (!IsRegular(fd))
        return {{}, Error::New(ErrorKind::kInvalid, path + " is not a regular file")};
    struct flock whole = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &whole) != 0) return {{}, LockError("test", path, errno)};
    CacheLockState state;
    // The kernel overwrites the struct with a conflicting lock, or sets only l_type to F_UNLCK
    // when a write lock could be placed.
    state.held = whole.l_type != F_UNLCK;
    if (state.held) state.ownerPid = OwnerPid(fd);
    return {state, {}};
}

std::optional<std::string> ReadOwnerFileText(const std::string& dir) {
    const std::string path = dir + "/" + kOwnerFileName;
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    // The mask covers group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size > 64 * 1024)
        return std::nullopt;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
    if (n < 0) return std::nullopt;
    // A file that shrank since fstat yields the shorter text; an empty one yields an empty string,
    // not nullopt.
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace vorlin::platform
