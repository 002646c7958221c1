#pragma once
// Format detection by a file's first four bytes, never by its name.
//
// Format names: "png", "jpg", "gif", "bmp", or "" for anything else (unrecognised content, a file
// shorter than four bytes, a file that cannot be read). Stateless; safe on any number of threads.

#include <string>
#include <string_view>

namespace vorlin::img {

// The format of the file at `path`. Never fails: a file that cannot be opened or is not a regular
// file (util::OpenRegularFile) gives "" and one warning line "!!!DetectFileFormat <error>"; a
// short or failed read gives "" silently.
std::string DetectFileFormat(const std::string& path);

// The format named by the first four bytes of `chunk` ("" for fewer than four); later bytes are
// not looked at.
std::string DetectBytesFormat(std::string_view chunk);

}  // namespace vorlin::img
