#include "vorlin/task/file_ops.hpp"

#include "vorlin/util/files.hpp"

namespace vorlin::task {

Error DeleteFile(const std::string& path) {
    return platform::RemoveFile(path);
}

Result<std::int64_t> FileSize(const std::string& path) {
    auto [st, err] = platform::StatusOf(path);
    return {st.size, err};
}

Result<FileTimes> ReadFileTimes(const std::string& path) {
    auto [st, err] = platform::StatusOf(path);
    return {st.times, err};
}

Error SetFileTimes(const std::string& path, const FileTimes& times) {
    return platform::SetTimes(path, times);
}

Result<FileStamp> StampOf(const std::string& path) {
    auto [st, err] = platform::StatusOf(path);
    if (err) return {{}, err};
    auto [id, idErr] = platform::IdentityOf(path);
    if (idErr) return {{}, idErr};
    return {{id, st.size, st.times.modified}, {}};
}

Result<FileLook> LookOf(const std::string& path) {
    auto [st, err] = platform::StatusOf(path);
    if (err) return {{}, err};
    auto [id, idErr] = platform::IdentityOf(path);
    if (idErr) return {{}, idErr};
    return {{{id, st.size, st.times.modified}, st.changed}, {}};
}

}  // namespace vorlin::task
