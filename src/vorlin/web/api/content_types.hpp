#pragma once
// The content types of the files the image endpoints serve, for the HTTP layer's file answers
// (a ContentTypeLookup, static_file.hpp).

#include <string>
#include <string_view>

namespace vorlin::web {

// From `path`'s extension (.png, .jpg, .jpeg, .gif, and the suffixes of the output formats:
// .webp, .avif, .jxl, letter case ignored), or else from the first bytes `head` (those image
// formats and BMP); empty for anything else.
std::string ImageContentType(std::string_view path, std::string_view head);

}  // namespace vorlin::web
