#pragma once
// Platform seam: the lock that makes one running server the owner of a cache folder. Two servers
// on one cache would move each other's backups aside and drop each other's records, so a server
// takes the lock at start and holds it for the life of its process; the system releases it when
// the process ends in any way, a kill included, so a lock is never left behind.
// cache_lock_<platform>.cpp implements it; the build picks the one for the target system.
//
// The lock is taken on kCacheLockName inside the cache folder, which then holds the owner's
// process ID as decimal text (for messages: the lock itself, not the text, says whether the folder
// is owned). POSIX: an open-file-description lock (fcntl F_OFD_SETLK) on the whole file, which
// another process can test without taking it; the descriptor is close-on-exec, so the tools the
// server runs never hold it. Windows: LockFileEx on one byte far past the text, so that others can
// still read the ID; the handle is not inherited.
//
// Part of the small library vorlin_cache_folder, which the command line links too: nothing here
// uses the rest of the server's code.

#include <cstdint>
#include <optional>
#include <string>

#include "vorlin/util/error.hpp"

namespace vorlin::platform {

inline constexpr const char* kCacheLockName = "server.lock";
// Beside the lock, the owner's address for clients on this machine: a JSON object
// {"pid":<n>,"token":"<access token, empty for none>","url":"http://127.0.0.1:<port>"}, mode 0600,
// replaced whole. Written once the owner listens; it counts only while its pid holds the lock.
inline constexpr const char* kOwnerFileName = "server.json";

// Holds a cache folder's lock; released when it goes. An empty one (default) holds nothing.
class CacheLock {
  public:
    CacheLock() = default;
    ~CacheLock();
    CacheLock(CacheLock&& other) noexcept;
    CacheLock& operator=(CacheLock&& other) noexcept;
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    bool held() const { return handle_ != -1; }

  private:
    friend Result<CacheLock> LockCacheFolder(const std::string& dir);

    void release();
    std::intptr_t handle_ = -1;  // the lock file's descriptor (POSIX) or HANDLE (Windows)
};

// Takes the lock of the cache folder `dir` (which must exist), without waiting. When another
// process holds it, the error reads "the cache folder <dir> is in use by another vorlin-server
// (pid <n>) ..." (the pid only when known); any other failure names the lock file and the system's
// reason.
Result<CacheLock> LockCacheFolder(const std::string& dir);

// That error (ErrorKind::kConflict) for `dir` held by `ownerPid` (0 or less: not known).
Error CacheInUseError(const std::string& dir, long ownerPid);

// Whether a process holds the lock of the cache folder `dir`, found out without taking it (on
// Windows by taking it and letting go at once). `ownerPid` is the ID the owner wrote, 0 when it
// has written none yet or holds no lock. A missing lock file or folder is a lock nobody holds.
struct CacheLockState {
    bool held = false;
    long ownerPid = 0;
};
Result<CacheLockState> ProbeCacheLock(const std::string& dir);

// The text of the owner file in the cache folder `dir` when it can be trusted to be the owner's:
// a regular file, not reached through a link, at most 64 KiB; on POSIX also owned by this user
// with no access for others (anything else may have been planted by someone else). Nothing when
// it is missing or fails a check.
std::optional<std::string> ReadOwnerFileText(const std::string& dir);

}  // namespace vorlin::platform
