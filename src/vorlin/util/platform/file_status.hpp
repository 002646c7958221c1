#pragma once
// Platform seam: a file's status (kind, size, permission bits, times, owner) and the few changes
// to it that copies and backups make, plus folder creation.
// file_status_<platform>.cpp implements it; the build picks the one for the target system.
// Every failure is an error naming the operation and path: "<op> <path>: <system message>".

#include <time.h>

#include <cstdint>
#include <string>

#include "vorlin/util/error.hpp"
#include "vorlin/util/platform/file_identity.hpp"

namespace vorlin::platform {

// A file's access and modification times, to the nanosecond (Windows keeps 100 ns steps).
struct FileTimes {
    timespec access{};
    timespec modified{};
};

struct FileStatus {
    bool regular = false;
    bool folder = false;
    bool symlink = false;  // only from LinkStatusOf (on Windows: any reparse point)
    std::int64_t size = 0;
    // Permission bits (07777). Windows has only the read-only attribute: 0444 or 0666.
    unsigned mode = 0;
    FileTimes times;
    // The last change of the file's bytes or status (POSIX ctime, Windows ChangeTime). Nobody can
    // set it back, so an unchanged value says the file was not touched; tv_nsec is -1 where the
    // system did not tell.
    timespec changed{0, -1};
    // The owner, where the system has numeric owners (0 on Windows).
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Which file this is (as IdentityOf tells it), from the same look: one look then tells both
    // what a file is and which one.
    FileIdentity identity;
};

// The status of the file `path` names, symbolic links followed. Error "stat <path>: ...".
Result<FileStatus> StatusOf(const std::string& path);
// The status of `path` itself: a symbolic link is reported as one, not followed.
Result<FileStatus> LinkStatusOf(const std::string& path);
// The status of the open file `fd` (a C runtime descriptor, named `path` in errors).
Result<FileStatus> StatusOfFd(int fd, const std::string& path);

// Gives the open file `fd` the permission bits `mode`. Error "chmod <path>: ...".
Error SetModeFd(int fd, unsigned mode, const std::string& path);
// Gives the open file `fd` these times. Error "utimes <path>: ...".
Error SetTimesFd(int fd, const FileTimes& times, const std::string& path);
// Gives the file `path` (links followed) these times. Error "utimes <path>: ...".
Error SetTimes(const std::string& path, const FileTimes& times);

// The permission bits of a newly written file: 0666 less the process's umask where the system
// has one (read without changing it).
unsigned NewFileMode();

// Where the server may give files away (it runs as the superuser), gives the file `path` (not
// followed) the owner and group of `status`; anywhere else it does nothing. Best effort: a
// failure changes nothing and is not reported.
void ChownLikeBestEffort(const std::string& path, const FileStatus& status);

// Creates the folder `path` (its parent must exist) with the permission bits `mode` (on Windows
// it takes its parent's access list instead). An existing folder is an error "mkdir <path>: ..."
// unless `existingIsFine`.
Error MakeFolder(const std::string& path, unsigned mode, bool existingIsFine);

}  // namespace vorlin::platform
