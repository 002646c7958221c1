// The lock's ownership, the same on every system; cache_lock_<platform>.cpp takes and lets go.
#include "vorlin/util/platform/cache_lock.hpp"

#include <string>
#include <utility>

namespace vorlin::platform {

CacheLock::~CacheLock() {
    release();
}

// The source is left at -1, so its destructor closes nothing and a lock has one owner at a time.
CacheLock::CacheLock(CacheLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
    // Without this test, self-assignment would close the handle and give up the lock the object is
    // meant to keep.
    if (this != &other) {
        // Must come before the overwrite, which would otherwise lose the old handle while its
        // folder stays locked.
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Error CacheInUseError(const std::string& dir, long ownerPid) {
    return Error::New(ErrorKind::kConflict,
                      "the cache folder " + dir + " is in use by another vorlin-server" +
                          (ownerPid > 0 ? " (pid " + std::to_string(ownerPid) + ")" : "") +
                          ": one server per cache folder. Stop that one, or give this one "
                          "another folder with -cacheDir.");
}

}  // namespace vorlin::platform
