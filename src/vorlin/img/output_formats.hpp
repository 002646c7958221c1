#pragma once
// The output formats a compression can produce: one table that the option check, the placement of
// outputs and the recipe choice read.
//
// One row per output format the protocol names (protocol/output_format.hpp), whose name and
// suffix it takes. The row "" keeps the image's own format and runs the recipe of the detected
// input format; every other row converts, and its output path is the image's path with the row's
// suffix appended (the old extension stays: a.png gives a.png.avif). A value with no row is not
// supported. Adding a format means adding its name (protocol), its row, its recipe (recipes.hpp)
// and its tests.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "vorlin/img/exec.hpp"
#include "vorlin/protocol/image_format.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::img {

using protocol::ImageFormat;

// A recipe as the table runs it: the runner of the tools, the detected format of the input (Png,
// Jpeg or Gif), the input path and the output path. Same contract as the recipes of recipes.hpp.
using FormatRecipe = Result<std::string> (*)(const ToolRunner& tools, ImageFormat inputFormat,
                                             const std::string& in, const std::string& out);

struct OutputFormat {
    std::string_view name;                  // the option's value: "", "webp_lossy", "avif", ...
    std::string_view suffix;                // appended to the output path; empty for ""
    std::array<ImageFormat, 3> inputs;      // detected input formats it takes
    std::array<std::string_view, 5> tools;  // the tools its recipe may run
    FormatRecipe recipe;

    bool Accepts(ImageFormat inputFormat) const;
};

// Every row, "" first.
std::span<const OutputFormat> OutputFormats();

// The row for the option's value, or null when the value names no supported format.
const OutputFormat* FindOutputFormat(std::string_view name);

}  // namespace vorlin::img
