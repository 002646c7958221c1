#pragma once
// The output formats a compression can be asked for, as the option "format" names them, and the
// suffix each conversion appends to the image's path (a.png gives a.png.avif). The server's table
// of recipes (img/output_formats.hpp) has one row for each of these.

#include <string_view>

#include "vorlin/protocol/image_format.hpp"

namespace vorlin::protocol {

inline constexpr std::string_view kKeepFormat = "";  // the image's own format
inline constexpr std::string_view kWebpLossy = "webp_lossy";
inline constexpr std::string_view kWebpLossless = "webp_lossless";
inline constexpr std::string_view kAvif = "avif";
inline constexpr std::string_view kJxl = "jxl";

struct OutputFormatName {
    std::string_view name;    // the option's value
    std::string_view suffix;  // appended to the output path; empty for kKeepFormat
    ImageFormat format;       // what the result is; None for kKeepFormat (the input's own)
};

// Every output format, kKeepFormat first.
inline constexpr OutputFormatName kOutputFormats[] = {
    {kKeepFormat, "", ImageFormat::None},
    {kWebpLossy, ".webp", ImageFormat::Webp},
    {kWebpLossless, ".webp", ImageFormat::Webp},
    {kAvif, ".avif", ImageFormat::Avif},
    {kJxl, ".jxl", ImageFormat::Jxl},
};

// The output format named `name`; null when none is.
constexpr const OutputFormatName* FindOutputFormatName(std::string_view name) {
    for (const OutputFormatName& f : kOutputFormats) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// The format a file name's extension promises: an image extension the scan registers or a
// conversion's suffix (any letter case); None for any other.
constexpr ImageFormat ImageFormatOfExtension(std::string_view extension) {
    if (extension.empty()) return ImageFormat::None;
    for (const Extension& e : kImageExtensions) {
        if (EqualIgnoringCase(e.text, extension)) return e.format;
    }
    for (const OutputFormatName& f : kOutputFormats) {
        if (EqualIgnoringCase(f.suffix, extension)) return f.format;
    }
    return ImageFormat::None;
}

}  // namespace vorlin::protocol
