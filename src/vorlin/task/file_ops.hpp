#pragma once
// The few file-system steps of the task module, each reporting failure as an error whose text
// names the operation and the path.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vorlin/util/error.hpp"
#include "vorlin/util/platform/file_identity.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/open_folder.hpp"

namespace vorlin::task {

class KnownIndex;

// Deletes the file at `path`.
Error DeleteFile(const std::string& path);
// Size in bytes of the file at `path` (symbolic links followed).
Result<std::int64_t> FileSize(const std::string& path);

// A file's access and modification times, to the nanosecond.
using FileTimes = platform::FileTimes;
// The times of the file at `path` (symbolic links followed).
Result<FileTimes> ReadFileTimes(const std::string& path);
// Gives the file at `path` those times.
Error SetFileTimes(const std::string& path, const FileTimes& times);

// Which file is at a path and which version of it: a save by an editor changes the file number
// (a new file renamed in), the size or the modification time.
struct FileStamp {
    platform::FileIdentity identity;
    std::int64_t size = 0;
    timespec modified{};
    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.identity == b.identity && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    }
};
// The stamp of the file at `path` (symbolic links followed).
Result<FileStamp> StampOf(const std::string& path);

// A first look at a file that tells whether anything touched it since an earlier look: the stamp
// and the time of its last change, which a write, a rename over it, a copy of the dates
// (`touch -r`) and a change of permission bits all move and nobody can set back.
struct FileLook {
    FileStamp stamp;
    timespec changed{0, -1};
    // Equal only when the system told the change time both times.
    friend bool operator==(const FileLook& a, const FileLook& b) {
        return a.stamp == b.stamp && a.changed.tv_nsec >= 0 &&
               a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
};
// The look of the file at `path` (symbolic links followed).
Result<FileLook> LookOf(const std::string& path);
// The look a status tells (of a path, or of an open file).
FileLook LookFrom(const platform::FileStatus& status);

// What a run of checks on one thread looks up once rather than for each image: the images of a
// run share their output folder, and mostly their own folders too. For that run only: a folder
// renamed after it is looked up afresh by the next one.
class LookupCache {
  public:
    // The identity of `folder` (links followed), as platform::IdentityOf tells it.
    Result<platform::FileIdentity> FolderIdentity(const std::string& folder);
    // The identity of the folder that holds `file` (util::FolderOf), looked up once for all the
    // files that share the text before their names.
    Result<platform::FileIdentity> FolderIdentityOfFile(const std::string& file);
    // platform::SameOnDisk for `folder` and the folder that holds `file`.
    bool HoldsFile(const std::string& folder, const std::string& file);
    // `folder` held open for looking at the files in it by name (see platform::OpenFolder); null
    // when it cannot be opened, and the caller then looks the way it would without.
    const platform::OpenFolder* Opened(const std::string& folder);
    // platform::StatusOf (or LinkStatusOf when !followLinks) of `file`, looked up from its
    // folder held open for the run.
    Result<platform::FileStatus> StatusOf(const std::string& file, bool followLinks);
    // Set once the results folder was found private in this run.
    bool resultsFolderChecked = false;
    // The index of known results last asked (BackupStore's, which keeps it), and whose it is.
    std::string knownFolder;
    KnownIndex* knownIndex = nullptr;

  private:
    // Looked up by views of the paths at hand, without a copy of each.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, Result<platform::FileIdentity>> folders_;
    // By the text before a file's last separator: its folder's identity.
    std::unordered_map<std::string, Result<platform::FileIdentity>, TextHash, std::equal_to<>>
        folderOfPrefix_;
    std::unordered_map<std::string, std::optional<platform::OpenFolder>> opened_;
    // By the text before a file's last separator: the folder opened for the files there.
    std::unordered_map<std::string, const platform::OpenFolder*, TextHash, std::equal_to<>>
        openedByPrefix_;
};

}  // namespace vorlin::task
