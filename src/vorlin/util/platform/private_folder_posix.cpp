#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/private_folder.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {

using util::SystemError;

namespace {

Error Refused(const std::string& dir, const std::string& why) {
    return Error::New(ErrorKind::kDenied, "cache folder " + dir + " " + why);
}

}  // namespace

Error EnsurePrivateFolder(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return SystemError("stat", dir, errno);
        const std::filesystem::path p(dir);
        if (p.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(p.parent_path(), ec);
            if (ec) return SystemError("mkdir", p.parent_path().string(), ec.value());
        }
        // Created private from the start: no moment where others could enter it.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return SystemError("mkdir", dir, errno);
    }
    // Looked at through a descriptor opened without following a link, so what is checked is
    // the folder itself, whatever the name points at a moment later.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int errnum = errno;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return Refused(dir, "is a symbolic link");
        if (errnum == ENOTDIR) return Refused(dir, "is not a folder");
        return SystemError("open", dir, errnum);
    }
    if (::fstat(fd.get(), &st) != 0) return SystemError("stat", dir, errno);
    if (st.st_uid != ::geteuid())
        return Refused(dir, "is owned by another user (uid " + std::to_string(st.st_uid) + ")");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refused(dir, "is writable by others");
    return {};
}

}  // namespace vorlin::platform
