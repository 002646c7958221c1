#include "vorlin/task/file_ops.hpp"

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

}  // namespace vorlin::task
