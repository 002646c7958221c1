#pragma once
// Platform seam: a folder held open to look at and open the files in it by name, so that many
// files of one folder cost one lookup of the folder's path (POSIX: a descriptor the names are
// looked up from; Windows: the folder's path, joined with each name).
// open_folder_<platform>.cpp implements it; the build picks the one for the target system.
// Errors name the file as its whole path would: "<op> <folder><sep><name>: <system message>".

#include <string>

#include "vorlin/util/error.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {

// Whether a later rename of the folder is seen differs (POSIX keeps the folder first opened,
// Windows the path): hold one only for a short run of looks, never as a record of where a file
// lives.
class OpenFolder {
  public:
    // Opens the folder `path` (links followed). Error: "open <path>: <system message>" (Windows:
    // "stat <path>: ..."), or "open <path>: not a folder".
    static Result<OpenFolder> Open(const std::string& path);

    OpenFolder() = default;
    OpenFolder(OpenFolder&&) noexcept = default;
    OpenFolder& operator=(OpenFolder&&) noexcept = default;

    const std::string& path() const { return path_; }
    // `name` (no separator, not "." or "..") as a whole path, for errors and for callers.
    std::string PathOf(const std::string& name) const;

    // StatusOf, or LinkStatusOf when !followLinks, of the file `name` in the folder.
    Result<FileStatus> StatusOf(const std::string& name, bool followLinks) const;
    // platform::OpenFd of the file `name` in the folder.
    Result<UniqueFd> OpenFd(const std::string& name, int flags) const;

  private:
    std::string path_;
    UniqueFd fd_;  // POSIX only
};

}  // namespace vorlin::platform
