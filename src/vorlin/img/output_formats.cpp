#include "vorlin/img/output_formats.hpp"

#include "vorlin/img/recipes.hpp"
#include "vorlin/util/text.hpp"

namespace vorlin::img {
namespace {

Result<std::string> SameFormat(const ToolRunner& tools, std::string_view inputFormat,
                               const std::string& in, const std::string& out) {
    if (inputFormat == "gif") return Gifsicle(tools, in, out);
    if (inputFormat == "jpg") return Cjpeg(tools, in, out);
    return CompressPng(tools, in, out);
}

Result<std::string> WebpLossy(const ToolRunner& tools, std::string_view, const std::string& in,
                              const std::string& out) {
    return CompressWebp(tools, in, out, false);
}

Result<std::string> WebpLossless(const ToolRunner& tools, std::string_view, const std::string& in,
                                 const std::string& out) {
    return CompressWebp(tools, in, out, true);
}

Result<std::string> Avif(const ToolRunner& tools, std::string_view, const std::string& in,
                         const std::string& out) {
    return CompressAvif(tools, in, out);
}

Result<std::string> Jxl(const ToolRunner& tools, std::string_view, const std::string& in,
                        const std::string& out) {
    return CompressJxl(tools, in, out);
}

constexpr std::array<std::string_view, 3> kAllInputs = {"png", "jpg", "gif"};

const OutputFormat kFormats[] = {
    {"",
     "",
     "",
     kAllInputs,
     {"pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle"},
     SameFormat},
    {"webp_lossy", ".webp", "image/webp", kAllInputs, {"cwebp", "gif2webp"}, WebpLossy},
    {"webp_lossless", ".webp", "image/webp", kAllInputs, {"cwebp", "gif2webp"}, WebpLossless},
    {"avif", ".avif", "image/avif", kAllInputs, {"avifenc"}, Avif},
    {"jxl", ".jxl", "image/jxl", kAllInputs, {"cjxl"}, Jxl},
};

}  // namespace

bool OutputFormat::Accepts(std::string_view inputFormat) const {
    if (inputFormat.empty()) return false;
    for (std::string_view in : inputs) {
        if (in == inputFormat) return true;
    }
    return false;
}

std::span<const OutputFormat> OutputFormats() {
    return kFormats;
}

const OutputFormat* FindOutputFormat(std::string_view name) {
    for (const OutputFormat& f : kFormats) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

std::string_view ContentTypeForExtension(std::string_view extension) {
    if (extension.empty()) return {};
    for (const OutputFormat& f : kFormats) {
        if (!f.suffix.empty() && util::EqualFold(f.suffix, extension)) return f.contentType;
    }
    return {};
}

}  // namespace vorlin::img
