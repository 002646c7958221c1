#pragma once
// File utilities shared by the scan, the backups and the PNG reader, built on the files seam
// (util/platform/files.hpp).

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlin/util/error.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/files.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

// windows.h names CopyFileA or CopyFileW through a macro of this name; included before this
// header, it would rename CopyFile below.
#ifdef CopyFile
#undef CopyFile
#endif

namespace vorlin::util {

// A file open for reading that is known to be a regular file.
struct RegularFile {
    platform::UniqueFd fd;
    platform::FileStatus status;  // of the open descriptor
};

// What OpenRegularFile gives: the file, or why not.
struct OpenedRegularFile {
    RegularFile file;
    // "open <path>: <system message>" (the kind of the system's error), "stat <path>: ..." or,
    // for a pipe, device, socket or folder, "open <path>: not a regular file"
    // (ErrorKind::kUnsupported).
    Error err;
};

// Every read of a user's file starts here: the open never waits (a named pipe without a writer,
// a device), and the status of the open descriptor, not of the name, decides that it is a
// regular file, so a name swapped for a pipe or a link to a device after any earlier check is
// refused all the same. `flags` may add platform::kOpenNoFollow.
OpenedRegularFile OpenRegularFile(const std::string& path, int flags = 0);

// Reads the whole of the open regular `file` (named `path` in errors) from its start, at most
// `maxBytes`: a longer file (or one that grew past it) is refused with
// "read <path>: larger than <maxBytes> bytes" before anything is read.
Result<std::string> ReadWholeOpenFile(const RegularFile& file, const std::string& path,
                                      std::uint64_t maxBytes);

// True when `path` names an image file by its name alone: its extension, lower-cased, is one of
// protocol::kImageExtensions (".png", ".jpg", ".jpeg", ".gif"). The content is never looked at.
bool IsImageFileName(std::string_view path);

// How deep below a given folder the scan goes: folders nested deeper are skipped, each with a
// warning on the console.
inline constexpr int kMaxScanDepth = 256;

// Walks each path in turn and returns every image file below it. A file given directly is stored
// under the path exactly as given; a file found in a folder under the folder joined with its
// relative path (native separator, cleaned). Folders are listed once and their names sorted by
// bytes, and walked depth first, at most kMaxScanDepth levels below the given folder. Only
// regular files are images: pipes, devices and sockets are skipped, and so is a symbolic link
// whose target is not a regular file; a link to a regular file counts, with the link's own status
// (folders are never entered through a link). Any failure (status, listing) ends the walk of that
// given path: what was found before it stays, nothing is reported. (The name is fixed: the
// design shared with the front-end calls the scan so.)
std::unordered_map<std::string, platform::FileInfo> GrepImages(
    const std::vector<std::string>& paths);
// The same files as one list in ascending byte order of path, each once (with the information
// of its last visit): what a registration wants, without a table to build and sort afterwards.
std::vector<std::pair<std::string, platform::FileInfo>> SortedImages(
    const std::vector<std::string>& paths);

// Copies the regular file at `src` (see OpenRegularFile) to `dst`, creating the destination's
// folder chain (0777) when it is missing and truncating an existing destination (created with
// 0777). Returns the first failure: opening the source (then nothing is created), creating the
// folder, opening the destination, reading, writing or closing. A failed copy may leave a partial
// destination.
Error CopyFile(const std::string& src, const std::string& dst);

// The whole content of the regular file at `path` (see OpenRegularFile), at most `maxBytes`
// (see ReadWholeOpenFile); the first open, status or read failure otherwise.
Result<std::string> ReadWholeFile(const std::string& path, std::uint64_t maxBytes);

// Creates or truncates the file at `path` (0666, minus the umask) and writes `bytes`; the first
// open, write or close failure otherwise.
Error WriteWholeFile(const std::string& path, std::string_view bytes);

// `folder` (cleaned) joined with the native separator and an entry name that holds no separator
// and is not "." or "..", so the result is clean too.
std::string JoinFolderEntry(const std::string& folder, std::string_view name);

// The folder holding `p`: everything before its last native separator, cleaned; "." when there is
// none.
std::string FolderOf(const std::string& p);

// True when some element of `list` equals `s` byte for byte. (Name fixed by the shared design.)
bool StringInSlice(std::string_view s, const std::vector<std::string>& list);

// An error whose text reads "<op> <path>: <system message>", e.g.
// "open /x/y.png: No such file or directory".
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace vorlin::util
