#include "vorlin/img/recipes.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <vector>

#include "vorlin/img/exec.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/png_chunk.hpp"
#include "vorlin/util/files.hpp"

namespace vorlin::img {
namespace {

bool Contains(const Error& err, std::string_view word) {
    return err.Text().find(word) != std::string::npos;
}

// Tools run in the tool directory, where a relative path would name another file (and one that
// starts with "-" would read as an option).
std::string ForTool(const std::string& path) {
    return AbsoluteFromWorkingDirectory(path);
}

}  // namespace

Result<std::string> Pngquant(const std::string& fullPath, const std::string& outputPath) {
    return Execute("pngquant-mod",
                   {ForTool(fullPath), "--output=" + ForTool(outputPath), "--quality=10-98", "-f"});
}

Result<std::string> Advpng(const std::string& fullPath) {
    return Execute("advpng", {"-z", "-3", ForTool(fullPath)});
}

Result<std::string> Advdef(const std::string& fullPath) {
    return Execute("advdef", {"-z", "-3", ForTool(fullPath)});
}

Result<std::string> CompressPng(const std::string& fullPath, const std::string& outputPath) {
    // Read before pngquant-mod runs: with input and output one file, the profile test must see
    // the original.
    auto [blob, readErr] = util::ReadWholeFile(fullPath);
    if (readErr) return {{}, readErr};

    auto quant = Pngquant(fullPath, outputPath);
    if (quant.err && !Contains(quant.err, "status 99")) return quant;

    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
    if (PNGExistColorProfile(bytes)) return Advdef(outputPath);
    return Advpng(outputPath);
}

Result<std::string> Cjpeg(const std::string& fullPath, const std::string& outputPath) {
    auto res = Execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1",
                                     "-quant-table", "3", ForTool(fullPath)});
    if (res.err) return res;
    // Written only now that the tool has ended, so the output may be the input itself.
    if (Error e = util::WriteWholeFile(outputPath, res.value)) return {std::move(res.value), e};
    return res;
}

Result<std::string> Gifsicle(const std::string& fullPath, const std::string& outputPath) {
    auto res =
        Execute("gifsicle", {"-O5", "--lossy=30", "-o", ForTool(outputPath), ForTool(fullPath)});
    if (res.err && Contains(res.err, "too many colors")) return {std::move(res.value), {}};
    return res;
}

Result<std::string> CompressWebp(const std::string& inputPath, const std::string& outputPath,
                                 bool lossless) {
    const std::string format = DetectFileFormat(inputPath);
    std::string binName;
    std::vector<std::string> args;
    if (format == "gif") {
        binName = "gif2webp";
        if (!lossless) args.push_back("-lossy");
    } else if (format == "jpg" || format == "png") {
        binName = "cwebp";
        if (lossless) args.push_back("-lossless");
    } else {
        return {{}, Error::New("unsupported format for webp compressions")};
    }
    args.insert(args.end(), {"-o", ForTool(outputPath), "--", ForTool(inputPath)});

    auto res = Execute(binName, args);
    if (res.err && Contains(res.err, "bytes")) return {std::move(res.value), {}};
    return res;
}

}  // namespace vorlin::img
