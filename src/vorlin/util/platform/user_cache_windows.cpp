#include <windows.h>

#include <filesystem>
#include <system_error>

#include "vorlin/util/platform/user_cache.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {

// "/tmp" names \tmp on the current drive, a folder that survives a reboot.
std::string DefaultCacheDir() {
    return "/tmp";
}

Error MakeCacheFolder(const std::string& dir) {
    const std::filesystem::path path(platform::win32::Widen(dir));
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        return Error::New(ErrorKind::kIo,
                          "cannot create the cache folder " + dir + ": " + ec.message());
    if (!std::filesystem::is_directory(path, ec))
        return Error::New(ErrorKind::kInvalid, "the cache folder " + dir + " is not a folder");
    return {};
}

}  // namespace vorlin::platform
