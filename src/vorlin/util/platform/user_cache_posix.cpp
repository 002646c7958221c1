#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "vorlin/util/platform/user_cache.hpp"

namespace vorlin::platform {

namespace fs = std::filesystem;

std::string XdgCacheFolder(const char* xdgCacheHome, const char* home) {
    if (xdgCacheHome != nullptr && xdgCacheHome[0] == '/') {
        std::string dir = (fs::path(xdgCacheHome) / "vorlin").lexically_normal().string();
        return dir;
    }
    std::string base = home != nullptr ? home : "";
    if (base.empty()) {
        // getpwuid_r: the shared getpwuid buffer is no place for a server with threads.
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr)
            base = found->pw_dir;
    }
    if (base.empty()) base = "/tmp";
    return (fs::path(base) / ".cache" / "vorlin").lexically_normal().string();
}

std::string DefaultCacheDir() {
    return XdgCacheFolder(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
}

Error MakeCacheFolder(const std::string& dir) {
    const fs::path path(dir);
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // Private from the start; a folder that exists already is the user's choice and stays as it
    // is (the backup and thumbnail folders inside are checked on their own).
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::New(KindOfErrno(errno),
                          "cannot create the cache folder " + dir + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return Error::New(KindOfErrno(errno),
                          "cannot create the cache folder " + dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode))
        return Error::New(ErrorKind::kInvalid, "the cache folder " + dir + " is not a folder");
    return {};
}

}  // namespace vorlin::platform
