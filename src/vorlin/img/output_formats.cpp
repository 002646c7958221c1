/*
 * Maps an option's value to everything needed to produce that output format, held in one constant
 * table. A caller looks up a row by name, asks it whether it takes the detected input format, then
 * calls the row's recipe through its function pointer. The small adapters above the table give
 * recipes with different parameters the one signature that pointer has. The table is built at
 * compile time and nothing here changes it, so lookups share no mutable state.
 */
#include "vorlin/img/output_formats.hpp"

#include "vorlin/img/recipes.hpp"
#include "vorlin/protocol/output_format.hpp"

namespace vorlin::img {
namespace {

Result<std::string> SameFormat(const ToolRunner& tools, ImageFormat inputFormat,
                               const std::string& in, const std::string& out) {
    if (inputFormat == ImageFormat::Gif) return Gifsicle(tools, in, out);
    if (inputFormat == ImageFormat::Jpeg) return Cjpeg(tools, in, out);
    // Whatever is neither Gif nor Jpeg lands here, None included, so Accepts has to be asked
    // before the recipe runs.
    return CompressPng(tools, in, out);
}

Result<std::string> WebpLossy(const ToolRunner& tools, ImageFormat inputFormat,
                              const std::string& in, const std::string& out) {
    return CompressWebp(tools, inputFormat, in, out, false);
}

Result<std::string> WebpLossless(const ToolRunner& tools, ImageFormat inputFormat,
                                 const std::string& in, const std::string& out) {
    return CompressWebp(tools, inputFormat, in, out, true);
}

Result<std::string> Avif(const ToolRunner& tools, ImageFormat inputFormat, const std::string& in,
                         const std::string& out) {
    return CompressAvif(tools, inputFormat, in, out);
}

Result<std::string> Jxl(const ToolRunner& tools, ImageFormat inputFormat, const std::string& in,
                        const std::string& out) {
    return CompressJxl(tools, inputFormat, in, out);
}

constexpr std::array<ImageFormat, 3> kAllInputs = {ImageFormat::Png, ImageFormat::Jpeg,
                                                   ImageFormat::Gif};

// The protocol's name and suffix of an output format.
constexpr const protocol::OutputFormatName& Named(std::string_view name) {
    // The table is a constant expression, where dereferencing null does not compile, so a row
    // whose name the protocol lacks stops the build.
    return *protocol::FindOutputFormatName(name);
}

// Rows that list fewer than five tools leave the remaining entries as empty names, which a reader
// of the tools array has to skip.
constexpr OutputFormat kFormats[] = {
    {protocol::kKeepFormat,
     Named(protocol::kKeepFormat).suffix,
     kAllInputs,
     {"pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle"},
     SameFormat},
    {protocol::kWebpLossy,
     Named(protocol::kWebpLossy).suffix,
     kAllInputs,
     {"cwebp", "gif2webp"},
     WebpLossy},
    {protocol::kWebpLossless,
     Named(protocol::kWebpLossless).suffix,
     kAllInputs,
     {"cwebp", "gif2webp"},
     WebpLossless},
    {protocol::kAvif, Named(protocol::kAvif).suffix, kAllInputs, {"avifenc"}, Avif},
    {protocol::kJxl, Named(protocol::kJxl).suffix, kAllInputs, {"cjxl"}, Jxl},
};

}  // namespace

bool OutputFormat::Accepts(ImageFormat inputFormat) const {
    // Refused before the search, so None stays unsupported whatever a row lists.
    if (inputFormat == ImageFormat::None) return false;
    for (ImageFormat in : inputs) {
        if (in == inputFormat) return true;
    }
    return false;
}

std::span<const OutputFormat> OutputFormats() {
    return kFormats;
}

const OutputFormat* FindOutputFormat(std::string_view name) {
    for (const OutputFormat& f : kFormats) {
        // The comparison is exact, case included. The pointer leads into the static table, so it
        // stays valid and must not be freed.
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace vorlin::img
