#pragma once
// File utilities shared by the scan, the backups and the PNG reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlin/util/error.hpp"

namespace vorlin::util {

// What the scan records of a file: its status taken without following symbolic links.
struct FileInfo {
    std::int64_t size = 0;
    bool isDir = false;
    bool isSymlink = false;
};

// True when `path` names an image file by its name alone: its extension, lower-cased, is one of
// ".png", ".jpg", ".jpeg", ".gif". The content is never looked at.
bool IsImageFileName(std::string_view path);

// Walks each path in turn and returns every image file below it. A file given directly is stored
// under the path exactly as given; a file found in a folder under the folder joined with its
// relative path (native separator, cleaned). Folders are listed once and their names sorted by
// bytes; symbolic links are never followed. Any failure (status, listing) ends the walk of that
// given path: what was found before it stays, nothing is reported.
std::unordered_map<std::string, FileInfo> GrepImages(const std::vector<std::string>& paths);

// Copies the file at `src` to `dst`, creating the destination's folder chain (0777) when it is
// missing and truncating an existing destination (created with 0777). Returns the first failure:
// opening the source (then nothing is created), creating the folder, opening the destination,
// reading, writing or closing. A failed copy may leave a partial destination.
Error CopyFile(const std::string& src, const std::string& dst);

// The whole content of the file at `path`; the first open, status or read failure otherwise.
Result<std::string> ReadWholeFile(const std::string& path);

// Creates or truncates the file at `path` (0666, minus the umask) and writes `bytes`; the first
// open, write or close failure otherwise.
Error WriteWholeFile(const std::string& path, std::string_view bytes);

// True when some element of `list` equals `s` byte for byte.
bool StringInSlice(std::string_view s, const std::vector<std::string>& list);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions; a failure names
// `path`.
Error WriteAll(int fd, std::string_view bytes, const std::string& path);

// An error whose text reads "<op> <path>: <system message>", e.g.
// "open /x/y.png: No such file or directory".
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace vorlin::util
