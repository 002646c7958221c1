// Windows has no lookup relative to an open folder that the C runtime's descriptors could use:
// the folder is held as its path, checked once, and joined with each name.
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/files.hpp"
#include "vorlin/util/platform/open_folder.hpp"

namespace vorlin::platform {

Result<OpenFolder> OpenFolder::Open(const std::string& path) {
    auto [status, err] = platform::StatusOf(path);
    if (err) return {{}, err};
    if (!status.folder)
        return {{}, Error::New(ErrorKind::kInvalid, "open " + path + ": not a folder")};
    OpenFolder folder;
    folder.path_ = path;
    return {std::move(folder), {}};
}

std::string OpenFolder::PathOf(const std::string& name) const {
    return util::JoinFolderEntry(path_, name);
}

Result<FileStatus> OpenFolder::StatusOf(const std::string& name, bool followLinks) const {
    return followLinks ? platform::StatusOf(PathOf(name)) : platform::LinkStatusOf(PathOf(name));
}

Result<UniqueFd> OpenFolder::OpenFd(const std::string& name, int flags) const {
    return platform::OpenFd(PathOf(name), flags);
}

}  // namespace vorlin::platform
