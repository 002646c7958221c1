/*
 * Asks the platform layer for a file's status and cuts the answer down to a size, times, a stamp
 * or a look, and remembers folder lookups for a run. LookupCache works on two levels: maps keyed
 * by folder hold the results, and maps keyed by the raw text before a file's last separator spare
 * working out the folder again. Entries are never dropped and no lock is taken, so a cache belongs
 * to one thread and one run.
 */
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

// A failure is kept like a success: a folder missing at the first call stays missing for this
// cache, even if it is created meanwhile.
Result<platform::FileIdentity> LookupCache::FolderIdentity(const std::string& folder) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) it = folders_.emplace(folder, platform::IdentityOf(folder)).first;
    return it->second;
}

// The pointer leads into opened_, whose elements stay put when the map grows, so openedByPrefix_
// can keep it. A failed open is stored as nullopt and not tried again.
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
    // For "/a/b.png" the cut is 2: prefix "/a", name "b.png". A path with no separator, or with
    // nothing after the last one, is looked up whole below.
    if (cut != std::string::npos && cut + 1 < file.size()) {
        const std::string_view prefix(file.data(), cut);
        auto it = openedByPrefix_.find(prefix);
        if (it == openedByPrefix_.end())
            it = openedByPrefix_.emplace(std::string(prefix), Opened(util::FolderOf(file))).first;
        if (it->second) return it->second->StatusOf(file.substr(cut + 1), followLinks);
    }
    return followLinks ? platform::StatusOf(file) : platform::LinkStatusOf(file);
}

Result<platform::FileIdentity> LookupCache::FolderIdentityOfFile(const std::string& file) {
    const std::size_t cut = file.find_last_of(util::path::native::kSeparators);
    const std::string_view prefix(file.data(), cut == std::string::npos ? 0 : cut);
    auto it = folderOfPrefix_.find(prefix);
    if (it == folderOfPrefix_.end())
        it = folderOfPrefix_.emplace(std::string(prefix), FolderIdentity(util::FolderOf(file)))
                 .first;
    return it->second;
}

// False also covers a failed lookup of either folder, so it does not prove that they differ.
bool LookupCache::HoldsFile(const std::string& folder, const std::string& file) {
    const Result<platform::FileIdentity> ia = FolderIdentity(folder);
    if (ia.err) return false;
    const Result<platform::FileIdentity> ib = FolderIdentityOfFile(file);
    return !ib.err && ia.value == ib.value;
}

}  // namespace vorlin::task
