#pragma once
// Pure text path rules. Nothing here touches the file system.
//
// Two families:
//  - slash paths: "/" is the only separator, a backslash is an ordinary character. Used where the
//    server builds paths of its own (output paths, cache files, the default tool directory), so
//    they read the same on every platform.
//  - platform flavours, posix and windows, for paths as the operating system reads them (joining
//    a scanned folder with an entry name, the tool executable, base names). `native` is the
//    flavour of the build target. Both flavours are compiled and tested everywhere.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vorlin::util::path {

// Lexical cleaning with "/" as separator: runs of "/" become one, "." elements go, an element
// followed by ".." goes with it, ".." right after a leading "/" goes, no trailing "/"; an empty
// result is ".".
std::string CleanSlash(std::string_view p);

// Joins the non-empty parts with "/" and cleans the result; empty when every part is empty.
std::string JoinSlash(std::initializer_list<std::string_view> parts);

// Everything before the last "/", cleaned; "." when there is no "/".
std::string DirSlash(std::string_view p);

namespace posix {
inline constexpr char kSeparator = '/';
inline constexpr std::string_view kSeparators = "/";  // for find_last_of
bool IsSeparator(char c);
// Starts at a root ("/"): the same file from any working folder.
bool IsAbsolute(std::string_view p);
std::string Clean(std::string_view p);
// Joins the non-empty parts with the separator and cleans the result ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> parts);
// Last element after trailing separators are dropped; "." for "", "/" for a root.
std::string Base(std::string_view p);
// `p` is `root` or lies inside the folder `root` (both clean), by their text.
bool IsUnder(std::string_view p, std::string_view root);
}  // namespace posix

namespace windows {
inline constexpr char kSeparator = '\\';
inline constexpr std::string_view kSeparators = "\\/";  // for find_last_of
bool IsSeparator(char c);                               // both "\" and "/"
// Length of the leading volume name: "C:" or a UNC "\\host\share"; 0 when there is none.
size_t VolumeNameLength(std::string_view p);
// Starts at a root: a separator or a volume name ("C:", "C:\x", "\\host\share", "\x"),
// so that a tool running in another folder reads it the same.
bool IsAbsolute(std::string_view p);
std::string Clean(std::string_view p);
std::string Join(std::initializer_list<std::string_view> parts);
std::string Base(std::string_view p);
bool IsUnder(std::string_view p, std::string_view root);
}  // namespace windows

// Extension of the last element (both "\" and "/" separate elements): from its last "." on;
// empty when the element has no ".".
std::string_view Extension(std::string_view p);

}  // namespace vorlin::util::path

// `native`: the flavour of the target system.
#include "vorlin/util/platform/native_path.hpp"
