#include "vorlin/task/file_ops.hpp"

#include "vorlin/util/files.hpp"
#include "vorlin/util/path.hpp"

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
    return {{st.identity, st.size, st.times.modified}, {}};
}

Result<FileLook> LookOf(const std::string& path) {
    auto [st, err] = platform::StatusOf(path);
    if (err) return {{}, err};
    return {LookFrom(st), {}};
}

FileLook LookFrom(const platform::FileStatus& status) {
    return {{status.identity, status.size, status.times.modified}, status.changed};
}

Result<platform::FileIdentity> LookupCache::FolderIdentity(const std::string& folder) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) it = folders_.emplace(folder, platform::IdentityOf(folder)).first;
    return it->second;
}

const platform::OpenFolder* LookupCache::Opened(const std::string& folder) {
    auto it = opened_.find(folder);
    if (it == opened_.end()) {
        auto [open, err] = platform::OpenFolder::Open(folder);
        it = opened_.emplace(folder, err ? std::nullopt : std::optional(std::move(open))).first;
    }
    return it->second ? &*it->second : nullptr;
}

Result<platform::FileStatus> LookupCache::StatusOf(const std::string& file, bool followLinks) {
    // Every file of a folder shares the text before its name: the folder is worked out (and
    // opened) once for that text, not cleaned and copied again for each file.
    const std::size_t cut = file.find_last_of(util::path::native::kSeparators);
    if (cut != std::string::npos && cut + 1 < file.size()) {
        const std::string_view prefix(file.data(), cut);
        auto it = openedByPrefix_.find(prefix);
        if (it == openedByPrefix_.end())
            it = openedByPrefix_.emplace(std::string(prefix), Opened(util::FolderOf(file))).first;
        if (it->second) return it->second->StatusOf(file.substr(cut + 1), followLinks);
    }
    return followLinks ? platform::StatusOf(file) : platform::LinkStatusOf(file);
}

bool LookupCache::SameFolder(const std::string& a, const std::string& b) {
    const Result<platform::FileIdentity> ia = FolderIdentity(a);
    if (ia.err) return false;
    const Result<platform::FileIdentity> ib = FolderIdentity(b);
    return !ib.err && ia.value == ib.value;
}

}  // namespace vorlin::task
