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
#include "vorlin/img/decode_converted.hpp"
#include "vorlin/img/exec.hpp"
#include "vorlin/img/png_chunk.hpp"
#include "vorlin/img/png_encode.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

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

// A private file (mode 0600) in the system's temporary folder, deleted when it goes out of scope.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        // Best effort: a leftover temporary file is harmless.
        if (!path_.empty()) static_cast<void>(platform::RemoveFile(path_));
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
                platform::PathText(dir / fmt::format("vorlin-{:08x}{:08x}", random(), random()));
            name.append(suffix);
            Error err = platform::OpenFd(name, O_WRONLY | O_CREAT | O_EXCL, 0600).err;
            if (!err) {
                path_ = name;
                break;
            }
            if (!err.Is(ErrorKind::kExists) || attempt == 100) return err;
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
    if (animated)
        return Error::New(ErrorKind::kUnsupported,
                          "animated gif: not converted to " + std::string(target));
    return {};
}

// A picture for avifenc or cjxl, read and decoded once.
struct Input {
    std::string blob;
    Raster raster;
};

// Reads the input of avifenc or cjxl and decodes it with our own decoders. Both tools pass the
// warnings of the libraries that read their input on to standard error and go on: a harmless
// remark about a colour profile looks no different there from libjpeg's "Premature end of JPEG
// file", after which they write a picture partly made up. Our decoders fail on missing or corrupt
// image data, so an input that decodes whole is one whose remarks are only remarks. An animated
// GIF is refused first, without decoding.
Result<Input> ReadInput(const std::string& path, ImageFormat format, std::string_view target) {
    Input in;
    auto [blob, readErr] = util::ReadWholeFile(path, kMaxImageFileBytes);
    if (readErr) return {{}, readErr};
    in.blob = std::move(blob);
    if (format == ImageFormat::Gif) {
        if (Error err = RefuseAnimatedGif(in.blob, target)) return {{}, err};
    }
    auto [raster, decodeErr] = DecodeImage(format, Bytes(in.blob), DecodeLimits{});
    if (decodeErr)
        return {{}, Error::New(ErrorKind::kCorrupt, "unreadable image: " + decodeErr.Text())};
    in.raster = std::move(raster);
    return {std::move(in), {}};
}

// Passes a tool's standard error on to the console log, a line at a time, naming the image.
void LogNotes(std::string_view tool, const std::string& image, std::string_view notes) {
    while (!notes.empty()) {
        const size_t end = notes.find('\n');
        std::string_view line = notes.substr(0, end);
        notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // cjxl says so of every picture without colour information, which means sRGB anyway.
        if (line.find("assuming sRGB") != std::string_view::npos)
            log::Info("[cmd] {} {}: {}", tool, image, line);
        else
            log::Warn("[cmd] {} {}: {}", tool, image, line);
    }
}

using SizeDecoder = Result<PixelSize> (*)(std::span<const std::uint8_t>, const DecodeLimits&);

// Whether the file at `outputPath` decodes, by its format's reference library, to `expected`.
Error JudgeResult(std::string_view tool, const std::string& outputPath, PixelSize expected,
                  SizeDecoder decode) {
    auto [blob, readErr] = util::ReadWholeFile(outputPath, kMaxImageFileBytes);
    if (readErr)
        return Error::New(ErrorKind::kTool,
                          fmt::format("{} left no result: {}", tool, readErr.Text()));
    auto [size, decodeErr] = decode(Bytes(blob), DecodeLimits{});
    if (decodeErr) {
        return Error::New(ErrorKind::kTool,
                          fmt::format("{}'s result does not decode: {}", tool, decodeErr.Text()));
    }
    if (size != expected) {
        return Error::New(ErrorKind::kTool,
                          fmt::format("{}'s result is {}x{} pixels, the image {}x{}", tool,
                                      size.width, size.height, expected.width, expected.height));
    }
    return {};
}

// avifenc and cjxl are judged by what they do, not by what they say: exit status 0 and a result
// that decodes to the size of the picture they were given. What they said goes to the console.
Result<std::string> RunJudgedByResult(const ToolRunner& tools, std::string_view tool,
                                      const std::vector<std::string>& args,
                                      const std::string& image, const std::string& outputPath,
                                      PixelSize expected, SizeDecoder decode) {
    auto [run, err] = tools.ExecuteWithNotes(tool, args);
    LogNotes(tool, image, run.notes);
    if (err) return {{}, err};
    if (Error verdict = JudgeResult(tool, outputPath, expected, decode)) {
        log::Error("[cmd] {}:  {}", tools.ToolPath(tool), verdict.Text());
        return {{}, verdict};
    }
    return {std::move(run.out), {}};
}

}  // namespace

Result<std::string> Pngquant(const ToolRunner& tools, const std::string& fullPath,
                             const std::string& outputPath) {
    return tools.Execute("pngquant-mod", {ForTool(fullPath), "--output=" + ForTool(outputPath),
                                          "--quality=10-98", "-f"});
}

Result<std::string> Advpng(const ToolRunner& tools, const std::string& fullPath) {
    return tools.Execute("advpng", {"-z", "-3", ForTool(fullPath)});
}

Result<std::string> Advdef(const ToolRunner& tools, const std::string& fullPath) {
    return tools.Execute("advdef", {"-z", "-3", ForTool(fullPath)});
}

Result<std::string> CompressPng(const ToolRunner& tools, const std::string& fullPath,
                                const std::string& outputPath) {
    // Read before pngquant-mod runs: with input and output one file, the profile test must see
    // the original.
    auto [blob, readErr] = util::ReadWholeFile(fullPath, kMaxImageFileBytes);
    if (readErr) return {{}, readErr};

    auto quant = Pngquant(tools, fullPath, outputPath);
    // Decided by the tool's own text: exit status 99 is pngquant's "quality not reached", which
    // still goes on to the lossless step.
    if (quant.err && !Contains(quant.err, "status 99")) return quant;

    if (PNGExistColorProfile(Bytes(blob))) return Advdef(tools, outputPath);
    return Advpng(tools, outputPath);
}

Result<std::string> Cjpeg(const ToolRunner& tools, const std::string& fullPath,
                          const std::string& outputPath) {
    auto res = tools.Execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1",
                                           "-quant-table", "3", ForTool(fullPath)});
    if (res.err) return res;
    // Written only now that the tool has ended, so the output may be the input itself.
    if (Error e = util::WriteWholeFile(outputPath, res.value)) return {std::move(res.value), e};
    return res;
}

Result<std::string> Gifsicle(const ToolRunner& tools, const std::string& fullPath,
                             const std::string& outputPath) {
    auto res = tools.Execute("gifsicle",
                             {"-O5", "--lossy=30", "-o", ForTool(outputPath), ForTool(fullPath)});
    // Decided by the tool's own text: gifsicle fails with "too many colors" on images it still
    // wrote whole.
    if (res.err && Contains(res.err, "too many colors")) return {std::move(res.value), {}};
    return res;
}

Result<std::string> CompressWebp(const ToolRunner& tools, ImageFormat format,
                                 const std::string& inputPath, const std::string& outputPath,
                                 bool lossless) {
    std::string binName;
    std::vector<std::string> args;
    if (format == ImageFormat::Gif) {
        binName = "gif2webp";
        if (!lossless) args.push_back("-lossy");
    } else if (format == ImageFormat::Jpeg || format == ImageFormat::Png) {
        binName = "cwebp";
        if (lossless) args.push_back("-lossless");
    } else {
        return {{},
                Error::New(ErrorKind::kUnsupported, "unsupported format for webp compressions")};
    }
    args.insert(args.end(), {"-o", ForTool(outputPath), "--", ForTool(inputPath)});

    auto res = tools.Execute(binName, args);
    // Decided by the tool's own text: cwebp and gif2webp report their result's size ("... bytes")
    // on standard error, which the runner counts as a failure.
    if (res.err && Contains(res.err, "bytes")) return {std::move(res.value), {}};
    return res;
}

Result<std::string> CompressAvif(const ToolRunner& tools, ImageFormat format,
                                 const std::string& inputPath, const std::string& outputPath) {
    if (!protocol::IsCompressible(format)) {
        return {{},
                Error::New(ErrorKind::kUnsupported, "unsupported format for avif compressions")};
    }
    PixelSize expected;
    TempFile still;
    std::string source = ForTool(inputPath);
    {
        auto [input, err] = ReadInput(inputPath, format, "avif");
        if (err) return {{}, err};
        expected = {input.raster.width, input.raster.height};
        // avifenc reads no GIF: it gets the still frame as PNG, by our own decoder.
        if (format == ImageFormat::Gif) {
            auto [png, pngErr] = PNGImageToBytes(input.raster);
            if (pngErr) return {{}, pngErr};
            if (Error e = still.Create(".png", png)) return {{}, e};
            source = still.path();
        }
    }
    std::vector<std::string> args = kAvifSettings;
    args.insert(args.end(), {"-o", ForTool(outputPath), "--", source});
    return RunJudgedByResult(tools, "avifenc", args, inputPath, outputPath, expected,
                             DecodeAVIFSize);
}

Result<std::string> CompressJxl(const ToolRunner& tools, ImageFormat format,
                                const std::string& inputPath, const std::string& outputPath) {
    std::vector<std::string> args = {ForTool(inputPath), ForTool(outputPath), "--quiet"};
    if (format == ImageFormat::Jpeg) {
        args.push_back("--lossless_jpeg=1");
    } else if (format == ImageFormat::Png || format == ImageFormat::Gif) {
        args.push_back("--distance=0");
    } else {
        return {{}, Error::New(ErrorKind::kUnsupported, "unsupported format for jxl compressions")};
    }
    PixelSize expected;
    {
        auto [input, err] = ReadInput(inputPath, format, "jxl");
        if (err) return {{}, err};
        expected = {input.raster.width, input.raster.height};
        // cjxl draws a GIF on its logical screen, which our decoder's frame may not fill.
        if (format == ImageFormat::Gif) {
            auto [screen, screenErr] = ReadGIFScreen(Bytes(input.blob));
            if (screenErr) return {{}, screenErr};
            expected = screen;
        }
    }
    return RunJudgedByResult(tools, "cjxl", args, inputPath, outputPath, expected, DecodeJXLSize);
}

}  // namespace vorlin::img
