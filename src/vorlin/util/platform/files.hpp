#pragma once
// Platform seam: files through the system's own interfaces. Opening (never inherited by child
// processes; on Windows through the wide API, in binary mode, sharing reading, writing and
// deletion so that an open file can be renamed or deleted as on POSIX systems), reads and writes
// of descriptors, positioned reads of native handles, removal, path objects in UTF-8, and the
// folder walk of the scan. The portable file utilities built on it are in util/files.hpp.

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlin/util/error.hpp"
#include "vorlin/util/platform/system.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {

// Opens the file at the UTF-8 `path` like open(2) (O_* flags, permission bits for a new file).
// Error: "open <path>: <system message>" of the system error's kind (an existing name refused by
// O_EXCL: ErrorKind::kExists; a link refused by kOpenNoFollow: ErrorKind::kInvalid).
Result<platform::UniqueFd> OpenFd(const std::string& path, int flags, int mode = 0);

// Opens the file at `path` for reading without waiting on what is not a regular file (a named
// pipe with no writer); whether it is a regular file is the caller's to check. Errors as OpenFd's.
// `flags` may add kOpenNoFollow. Users' files are opened through util::OpenRegularFile.
Result<platform::UniqueFd> OpenForReadingNoWait(const std::string& path, int flags = 0);

// Reads up to `size` bytes from the current position of `fd`: the count read, 0 at the end of the
// file. Error: "read <name>: <system message>".
Result<std::size_t> ReadSome(int fd, char* out, std::size_t size, const std::string& name);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions. Error:
// "write <name>: <system message>".
Error WriteAll(int fd, std::string_view bytes, const std::string& name);

// Cuts the file open as `fd` (for writing) to its first `size` bytes. Error:
// "truncate <name>: <system message>".
Error TruncateFd(int fd, std::uint64_t size, const std::string& name);

// Closes `fd`, reporting what the close reports (a delayed write failure on some file systems).
// Error: "close <name>: <system message>".
Error Close(platform::UniqueFd fd, const std::string& name);

// The handle behind the descriptor `fd`, which keeps owning it.
NativeFile NativeOf(int fd);
// Takes the descriptor `fd` over and returns a handle of the same file that the caller owns and
// closes with the system's own call (as Beast's file does).
NativeFile ReleaseToNative(int fd);
// Reads exactly out.size() bytes at `offset` of `file` into `out`, without moving a shared file
// position; false on a read failure or when the file ends first.
bool ReadFileAt(NativeFile file, std::uint64_t offset, std::string& out);
// Reads up to `size` bytes at `offset` of `file` into `out`, without moving a shared file
// position: the count read, 0 at the end of the file. Error: "read <name>: <system message>".
Result<std::size_t> ReadSomeAt(NativeFile file, std::uint64_t offset, char* out, std::size_t size,
                               const std::string& name);

// Deletes the file at the UTF-8 `path`. Error: "remove <path>: <system message>".
Error RemoveFile(const std::string& path);
// The same, where a missing file counts as removed.
Error RemoveFileIfPresent(const std::string& path);

// A path object's text in UTF-8, whatever the system's own encoding of paths.
std::string PathText(const std::filesystem::path& p);
// The path object of the UTF-8 text `path` (on Windows not read in the ANSI code page).
std::filesystem::path FsPath(const std::string& path);

// What the scan records of a file: its status taken without following symbolic links.
struct FileInfo {
    std::int64_t size = 0;
    bool isDir = false;
    bool isSymlink = false;
};

// The walk behind util::GrepImages (which states its rules): every image file below each path in
// walking order; a path met twice appears twice.
std::vector<std::pair<std::string, FileInfo>> WalkImages(const std::vector<std::string>& paths);

// One entry of a folder as ListFolder reports it.
struct FolderEntry {
    enum class Kind {
        File,    // a regular file
        Folder,  // a folder (never a link to one)
        Link,    // a symbolic link (on Windows any reparse point: junctions too), not followed
        Other    // a pipe, device or socket
    };
    std::string name;
    Kind kind = Kind::Other;
    // Hidden from a person's view: the name starts with "." (on Windows also the hidden
    // attribute).
    bool hidden = false;
};

// The entries of the folder `path` (not "." and ".."; a link given as `path` is followed), sorted
// by the bytes of their names. Errors "list <path>: <system message>" of the kind the system's
// error gives (a missing folder ErrorKind::kNotFound, one that may not be read kDenied), and
// ErrorKind::kInvalid for a `path` that is no folder.
Result<std::vector<FolderEntry>> ListFolder(const std::string& path);

}  // namespace vorlin::platform
