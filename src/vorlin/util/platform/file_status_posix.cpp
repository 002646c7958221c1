/*
 * Reads and changes file status through the POSIX calls. The three lookups differ only in the
 * system call that fills a struct stat, and StatusFrom turns that into a FileStatus for all of
 * them. The setters each wrap one call. Failures carry the errno of the call that failed, together
 * with an operation word and the path, and no state is kept between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/posix_status.hpp"

namespace vorlin::platform {

FileStatus StatusFrom(const struct stat& st) {
    FileStatus s;
    s.regular = S_ISREG(st.st_mode);
    s.folder = S_ISDIR(st.st_mode);
    s.symlink = S_ISLNK(st.st_mode);
    s.size = static_cast<std::int64_t>(st.st_size);
    // Drops the file type bits and keeps setuid, setgid and sticky: 0100644 becomes 0644.
    s.mode = st.st_mode & 07777;
    s.times = {st.st_atim, st.st_mtim};
    s.changed = st.st_ctim;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return s;
}

Result<FileStatus> StatusOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {{}, util::SystemError("stat", path, errno)};
    return {StatusFrom(st), {}};
}

Result<FileStatus> LinkStatusOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {{}, util::SystemError("stat", path, errno)};
    return {StatusFrom(st), {}};
}

Result<FileStatus> StatusOfFd(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {{}, util::SystemError("stat", path, errno)};
    return {StatusFrom(st), {}};
}

Error SetModeFd(int fd, unsigned mode, const std::string& path) {
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return util::SystemError("chmod", path, errno);
    return {};
}

Error SetTimesFd(int fd, const FileTimes& times, const std::string& path) {
    // The order is fixed by the system call: access time first, modification time second.
    const timespec both[2] = {times.access, times.modified};
    if (::futimens(fd, both) != 0) return util::SystemError("utimes", path, errno);
    return {};
}

Error SetTimes(const std::string& path, const FileTimes& times) {
    const timespec both[2] = {times.access, times.modified};
    // A relative path starts at the current folder, and the flag value 0 follows a symbolic link
    // to its target.
    if (::utimensat(AT_FDCWD, path.c_str(), both, 0) != 0)
        return util::SystemError("utimes", path, errno);
    return {};
}

unsigned NewFileMode() {
    // Setting the umask to learn it would change it for a moment for every thread (and for
    // tools started in that moment); /proc tells it without that.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // A prefix test. For "Umask:\t0022", stoul skips the tab and reads 0022 as octal, so the
        // result is 0666 & ~0022 = 0644.
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    }
    // Reached when no Umask line was found. umask() tells the old mask only by setting a new one,
    // so the second call puts it back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~static_cast<unsigned>(mask);
}

void ChownLikeBestEffort(const std::string& path, const FileStatus& status) {
    // lchown changes a link itself, not its target.
    if (::geteuid() == 0) (void)::lchown(path.c_str(), status.uid, status.gid);
}

Error MakeFolder(const std::string& path, unsigned mode, bool existingIsFine) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 &&
        !(existingIsFine && errno == EEXIST))
        return util::SystemError("mkdir", path, errno);
    return {};
}

}  // namespace vorlin::platform
