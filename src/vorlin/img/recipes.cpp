#include "vorlin/img/recipes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <system_error>
#include <vector>

#include "vorlin/img/decode.hpp"
#include "vorlin/img/exec.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/png_chunk.hpp"
#include "vorlin/img/png_encode.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/unique_fd.hpp"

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

std::span<const std::uint8_t> Bytes(std::string_view blob) {
    return {reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()};
}

// avifenc's settings, chosen by measurement (bench/formats --avif-settings, 18 generated photos
// and graphics): constant quality at quantizer 30 gave 0.71 times the bytes of cwebp's default
// lossy output at a higher mean SSIM (0.921 against 0.912); 27 saved only 8%, 33 and 4:2:0 fell
// below WebP's quality. Colour subsampling stays avifenc's own choice (4:4:4, or the JPEG's),
// alpha stays lossless. One encoder thread: the server already runs one compression per processor.
const std::vector<std::string> kAvifSettings = {"--speed", "6",           "--jobs", "1",
                                                "--min",   "0",           "--max",  "63",
                                                "-a",      "end-usage=q", "-a",     "cq-level=30"};

// cjxl notes on standard error that an image without colour information (every GIF, a PNG without
// colour chunks) is taken as sRGB, which is what such an image means; with exit status 0 that
// note alone is no failure. Any other text is.
bool OnlyColourSpaceNotes(std::string_view text) {
    bool any = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) {
            if (line.find("assuming sRGB") == std::string_view::npos) return false;
            any = true;
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return any;
}

// A private file (mode 0600) in the system's temporary folder, deleted when it goes out of scope.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        // Best effort: a leftover temporary file is harmless.
        if (!path_.empty()) static_cast<void>(util::RemoveFile(path_));
    }

    // Creates the file with a name ending in `suffix` and writes `bytes` to it.
    Error Create(std::string_view suffix, std::string_view bytes) {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        // A fresh name, created exclusively: never an existing file or one planted by another.
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            std::string name =
                util::PathText(dir / fmt::format("vorlin-{:08x}{:08x}", random(), random()));
            name.append(suffix);
            util::UniqueFd fd(util::OpenFd(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
            if (fd.valid()) {
                path_ = name;
                break;
            }
            if (errno != EEXIST || attempt == 100) return util::SystemError("create", name, errno);
        }
        return util::WriteWholeFile(path_, bytes);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Fails for a GIF of more than one frame (or one whose frames cannot be walked): AVIF sequences
// are not written, and cjxl turns frames without a delay into layers of one picture, so either
// output would lose the animation.
Error RefuseAnimatedGif(std::string_view blob, std::string_view target) {
    auto [animated, err] = IsAnimatedGIF(Bytes(blob));
    if (err) return err;
    if (animated) return Error::New("animated gif: not converted to " + std::string(target));
    return {};
}

// The single frame of a still GIF as PNG bytes, by our own decoder.
Result<std::string> StillGifAsPng(const std::string& gifPath) {
    auto [blob, readErr] = util::ReadWholeFile(gifPath, kMaxImageFileBytes);
    if (readErr) return {{}, readErr};
    if (Error err = RefuseAnimatedGif(blob, "avif")) return {{}, err};
    auto [raster, decodeErr] = DecodeGIF(Bytes(blob), DecodeLimits{});
    if (decodeErr) return {{}, decodeErr};
    return PNGImageToBytes(raster);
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
    auto [blob, readErr] = util::ReadWholeFile(fullPath, kMaxImageFileBytes);
    if (readErr) return {{}, readErr};

    auto quant = Pngquant(fullPath, outputPath);
    if (quant.err && !Contains(quant.err, "status 99")) return quant;

    if (PNGExistColorProfile(Bytes(blob))) return Advdef(outputPath);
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

Result<std::string> CompressAvif(const std::string& inputPath, const std::string& outputPath) {
    const std::string format = DetectFileFormat(inputPath);
    if (format != "gif" && format != "jpg" && format != "png") {
        return {{}, Error::New("unsupported format for avif compressions")};
    }
    TempFile still;
    std::string source = ForTool(inputPath);
    if (format == "gif") {
        auto [png, err] = StillGifAsPng(inputPath);
        if (err) return {{}, err};
        if (Error e = still.Create(".png", png)) return {{}, e};
        source = still.path();
    }
    std::vector<std::string> args = kAvifSettings;
    args.insert(args.end(), {"-o", ForTool(outputPath), "--", source});
    return Execute("avifenc", args);
}

Result<std::string> CompressJxl(const std::string& inputPath, const std::string& outputPath) {
    const std::string format = DetectFileFormat(inputPath);
    std::vector<std::string> args = {ForTool(inputPath), ForTool(outputPath), "--quiet"};
    if (format == "jpg") {
        args.push_back("--lossless_jpeg=1");
    } else if (format == "png") {
        args.push_back("--distance=0");
    } else if (format == "gif") {
        auto [blob, readErr] = util::ReadWholeFile(inputPath, kMaxImageFileBytes);
        if (readErr) return {{}, readErr};
        if (Error err = RefuseAnimatedGif(blob, "jxl")) return {{}, err};
        args.push_back("--distance=0");
    } else {
        return {{}, Error::New("unsupported format for jxl compressions")};
    }
    auto res = Execute("cjxl", args);
    if (res.err && OnlyColourSpaceNotes(res.err.Text())) return {std::move(res.value), {}};
    return res;
}

}  // namespace vorlin::img
