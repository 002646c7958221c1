#pragma once
// Folders that only the server's own user may change, for files that must not be swapped or read
// through a link planted by someone else (the cache's backups and thumbnails).

#include <string>

#include "vorlin/util/error.hpp"

namespace vorlin::platform {

// Makes sure `dir` is a private folder: creates it (and its missing parents) with mode 0700 when
// it is missing; an existing one is refused when it is a symbolic link, not a folder, owned by
// another user or writable by its group or by others. The error's text says which and names
// the folder, e.g. "cache folder /tmp/backup is owned by another user (uid 1001)".
// On Windows (platform/private_folder_windows.cpp): created with an access list that lets only the
// user in; an existing one is refused when it is a link or junction, not a folder, or owned by
// another account ("... is owned by another user (S-1-5-...)").
Error EnsurePrivateFolder(const std::string& dir);

}  // namespace vorlin::platform
