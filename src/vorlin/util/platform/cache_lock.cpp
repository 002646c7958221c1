// The lock's ownership, the same on every system; cache_lock_<platform>.cpp takes and lets go.
#include "vorlin/util/platform/cache_lock.hpp"

#include <utility>

namespace vorlin::platform {

CacheLock::~CacheLock() {
    release();
}

CacheLock::CacheLock(CacheLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

CacheLock& CacheLock::operator=(CacheLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

}  // namespace vorlin::platform
