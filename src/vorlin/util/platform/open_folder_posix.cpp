/*
 * Keeps the folder as a descriptor against which later looks and opens resolve their names; the
 * path stored beside it only builds whole names, as in error texts.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/open_folder.hpp"
#include "vorlin/util/platform/posix_status.hpp"

namespace vorlin::platform {

Result<OpenFolder> OpenFolder::Open(const std::string& path) {
    OpenFolder folder;
    // O_DIRECTORY makes the open itself fail with ENOTDIR on anything but a folder, so no separate
    // check follows.
    folder.fd_.Reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.fd_.valid()) return {{}, util::SystemError("open", path, errno)};
    folder.path_ = path;
    return {std::move(folder), {}};
}

std::string OpenFolder::PathOf(const std::string& name) const {
    return util::JoinFolderEntry(path_, name);
}

Result<FileStatus> OpenFolder::StatusOf(const std::string& name, bool followLinks) const {
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return {{}, util::SystemError("stat", PathOf(name), errno)};
    return {StatusFrom(st), {}};
}

Result<UniqueFd> OpenFolder::OpenFd(const std::string& name, int flags) const {
    // Close-on-exec is added whatever flags the caller passes, so programs this process starts do
    // not inherit the file.
    UniqueFd fd(::openat(fd_.get(), name.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) return {{}, util::SystemError("open", PathOf(name), errno)};
    return {std::move(fd), {}};
}

}  // namespace vorlin::platform
