#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "vorlin/util/files.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {

using util::SystemError;

Error SyncFd(int fd, const std::string& path) {
    if (::fsync(fd) != 0) return SystemError("sync", path, errno);
    return {};
}

Error SyncFolderOf(const std::string& path) {
    const std::string folder = util::path::DirSlash(path);
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return SystemError("open", folder, errno);
    // Some file systems cannot flush a folder; their renames are as durable as they get.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        return SystemError("sync", folder, errno);
    return {};
}

Error RenameReplacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return SystemError("rename", to, errno);
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int errnum = errno;
    if (errnum == EINVAL || errnum == ENOSYS) {
        // No such rename here: a hard link refuses an existing name just the same.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return {};
        }
        errnum = errno;
    }
    return SystemError("rename", to, errnum);
}

}  // namespace vorlin::platform
