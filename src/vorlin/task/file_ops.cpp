#include "vorlin/task/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vorlin/util/files.hpp"
#include "vorlin/util/unique_fd.hpp"

namespace vorlin::task {

Error MakeFolder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir), ec);
    if (ec) return util::SystemError("mkdir", dir, ec.value());
    return {};
}

Error DeleteFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return util::SystemError("remove", path, errno);
    return {};
}

Result<std::int64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, util::SystemError("stat", path, errno)};
    return {static_cast<std::int64_t>(st.st_size), {}};
}

Error WriteWholeFile(const std::string& path, const std::string& bytes) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return util::SystemError("open", path, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::SystemError("write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd.Release()) != 0) return util::SystemError("close", path, errno);
    return {};
}

}  // namespace vorlin::task
