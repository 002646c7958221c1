#include "vorlin/task/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorlin/util/files.hpp"

namespace vorlin::task {

Error DeleteFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return util::SystemError("remove", path, errno);
    return {};
}

Result<std::int64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, util::SystemError("stat", path, errno)};
    return {static_cast<std::int64_t>(st.st_size), {}};
}

Result<FileTimes> ReadFileTimes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {{}, util::SystemError("stat", path, errno)};
    return {{st.st_atim, st.st_mtim}, {}};
}

Error SetFileTimes(const std::string& path, const FileTimes& times) {
    const timespec both[2] = {times.access, times.modified};
    if (::utimensat(AT_FDCWD, path.c_str(), both, 0) != 0)
        return util::SystemError("utimes", path, errno);
    return {};
}

}  // namespace vorlin::task
