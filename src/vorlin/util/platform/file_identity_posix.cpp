/*
 * Identifies a file by the device and inode numbers that stat reports, so hard links to one file
 * compare equal.
 */
#include <sys/stat.h>

#include <cerrno>

#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/file_identity.hpp"

namespace vorlin::platform {

Result<FileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {{}, util::SystemError("stat", path, errno)};
    return {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, {}};
}

}  // namespace vorlin::platform
