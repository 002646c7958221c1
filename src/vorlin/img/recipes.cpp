#include "vorlin/img/recipes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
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
#include "vorlin/protocol/output_format.hpp"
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
std::vector<std::string> AvifSettings(int cqLevel) {
    return {"--speed", "6",           "--jobs", "1",
            "--min",   "0",           "--max",  "63",
            "-a",      "end-usage=q", "-a",     "cq-level=" + std::to_string(cqLevel)};
}
constexpr int kAvifCqLevel = 30;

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

// cwebp or gif2webp with `args` before the output and the input.
Result<std::string> RunWebp(const ToolRunner& tools, const std::string& binName,
                            std::vector<std::string> args, const std::string& inputPath,
                            const std::string& outputPath) {
    args.insert(args.end(), {"-o", ForTool(outputPath), "--", ForTool(inputPath)});
    auto res = tools.Execute(binName, args);
    // Decided by the tool's own text: cwebp and gif2webp report their result's size ("... bytes")
    // on standard error, which the runner counts as a failure.
    if (res.err && Contains(res.err, "bytes")) return {std::move(res.value), {}};
    return res;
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
    return CjpegAt(tools, fullPath, outputPath, "67");
}

Result<std::string> CjpegAt(const ToolRunner& tools, const std::string& fullPath,
                            const std::string& outputPath, const std::string& quality) {
    auto res = tools.Execute("cjpeg-mod", {"-optimize", "-quality", quality, "-sample", "1x1",
                                           "-quant-table", "3", ForTool(fullPath)});
    if (res.err) return res;
    // Written only now that the tool has ended, so the output may be the input itself.
    if (Error e = util::WriteWholeFile(outputPath, res.value)) return {std::move(res.value), e};
    return res;
}

namespace {

// gifsicle -O5 with `args` before the output and the input.
Result<std::string> RunGifsicle(const ToolRunner& tools, std::vector<std::string> args,
                                const std::string& inputPath, const std::string& outputPath) {
    args.insert(args.begin(), "-O5");
    args.insert(args.end(), {"-o", ForTool(outputPath), ForTool(inputPath)});
    auto res = tools.Execute("gifsicle", args);
    // Decided by the tool's own text: gifsicle fails with "too many colors" on images it still
    // wrote whole.
    if (res.err && Contains(res.err, "too many colors")) return {std::move(res.value), {}};
    return res;
}

}  // namespace

Result<std::string> Gifsicle(const ToolRunner& tools, const std::string& fullPath,
                             const std::string& outputPath) {
    return RunGifsicle(tools, {"--lossy=30"}, fullPath, outputPath);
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
    return RunWebp(tools, binName, std::move(args), inputPath, outputPath);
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
    std::vector<std::string> args = AvifSettings(kAvifCqLevel);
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

namespace {

// JPEG kept a JPEG: cjpeg-mod's -quality 20..100. No lossless answer: re-encoding a JPEG loses.
class CjpegEncoder final : public TunableEncoder {
  public:
    CjpegEncoder(const ToolRunner& tools, std::string input) : tools_(tools), input_(input) {}
    int Steps() const override { return 81; }
    int FirstStep() const override { return 67 - 20; }  // Cjpeg's -quality 67
    std::string Describe(int step) const override { return "-quality " + Quality(step); }
    Result<std::string> Encode(int step, const std::string& out) const override {
        return CjpegAt(tools_, input_, out, Quality(step));
    }
    Result<bool> Lossless(const std::string&) const override { return {false, {}}; }

  private:
    static std::string Quality(int step) { return std::to_string(20 + step); }
    const ToolRunner& tools_;
    const std::string input_;
};

// PNG kept a PNG: pngquant-mod's --quality=0-Q, Q 10..100: the fewest colours that reach Q, never
// "quality not reached". The chosen candidate, or the original itself as the lossless answer,
// then gets the recipe's lossless step.
class PngquantEncoder final : public TunableEncoder {
  public:
    PngquantEncoder(const ToolRunner& tools, std::string input, bool profile)
        : tools_(tools), input_(std::move(input)), profile_(profile) {}
    int Steps() const override { return 91; }
    int FirstStep() const override { return 98 - 10; }  // Pngquant's --quality=10-98
    std::string Describe(int step) const override { return "--quality=" + Range(step); }
    Result<std::string> Encode(int step, const std::string& out) const override {
        return tools_.Execute("pngquant-mod", {ForTool(input_), "--output=" + ForTool(out),
                                               "--quality=" + Range(step), "-f"});
    }
    Result<std::string> Finish(const std::string& out) const override {
        return profile_ ? Advdef(tools_, out) : Advpng(tools_, out);
    }
    Result<bool> Lossless(const std::string& out) const override {
        if (Error err = util::CopyFile(input_, out)) return {false, err};
        if (Error err = Finish(out).err) return {false, err};
        return {true, {}};
    }

  private:
    static std::string Range(int step) { return "0-" + std::to_string(10 + step); }
    const ToolRunner& tools_;
    const std::string input_;
    const bool profile_;  // the original carries a colour-space chunk (see CompressPng)
};

// WebP: cwebp -q 0..100, or gif2webp -lossy -q for a still GIF; an animated GIF has no steps.
// The lossless answer is lossless WebP.
class WebpEncoder final : public TunableEncoder {
  public:
    WebpEncoder(const ToolRunner& tools, ImageFormat format, std::string input, bool stepless)
        : tools_(tools), format_(format), input_(std::move(input)), stepless_(stepless) {}
    int Steps() const override { return stepless_ ? 0 : 101; }
    int FirstStep() const override { return 75; }  // the tools' default -q
    std::string Describe(int step) const override { return "-q " + std::to_string(step); }
    Result<std::string> Encode(int step, const std::string& out) const override {
        std::vector<std::string> args = {"-q", std::to_string(step)};
        if (format_ == ImageFormat::Gif) args.insert(args.begin(), "-lossy");
        return RunWebp(tools_, format_ == ImageFormat::Gif ? "gif2webp" : "cwebp", std::move(args),
                       input_, out);
    }
    Result<bool> Lossless(const std::string& out) const override {
        if (Error err = CompressWebp(tools_, format_, input_, out, true).err) return {false, err};
        return {true, {}};
    }

  private:
    const ToolRunner& tools_;
    const ImageFormat format_;
    const std::string input_;
    const bool stepless_;
};

// Outputs without a lossy setting: only their lossless recipe (lossless WebP; a GIF kept a GIF,
// by gifsicle without --lossy).
class LosslessOnly final : public TunableEncoder {
  public:
    LosslessOnly(const ToolRunner& tools, ImageFormat format, std::string input, bool gif)
        : tools_(tools), format_(format), input_(std::move(input)), gif_(gif) {}
    int Steps() const override { return 0; }
    std::string Describe(int) const override { return {}; }
    Result<std::string> Encode(int, const std::string&) const override {
        return {{}, Error::New(ErrorKind::kInvalid, "no lossy setting")};
    }
    Result<bool> Lossless(const std::string& out) const override {
        if (gif_) {
            if (Error err = RunGifsicle(tools_, {}, input_, out).err) return {false, err};
        } else if (Error err = CompressWebp(tools_, format_, input_, out, true).err) {
            return {false, err};
        }
        return {true, {}};
    }

  private:
    const ToolRunner& tools_;
    const ImageFormat format_;
    const std::string input_;
    const bool gif_;
};

// AVIF: avifenc's cq-level 63..0 with the recipe's other settings. No lossless answer: lossless
// AVIF of a photograph is larger than any original.
class AvifEncoder final : public TunableEncoder {
  public:
    AvifEncoder(const ToolRunner& tools, std::string input) : tools_(tools), input_(input) {}
    Error Prepare(ImageFormat format) {
        auto [in, err] = ReadInput(input_, format, "avif");
        if (err) return err;
        expected_ = {in.raster.width, in.raster.height};
        source_ = ForTool(input_);
        if (format == ImageFormat::Gif) {
            auto [png, pngErr] = PNGImageToBytes(in.raster);
            if (pngErr) return pngErr;
            if (Error e = still_.Create(".png", png)) return e;
            source_ = still_.path();
        }
        return {};
    }
    int Steps() const override { return 64; }
    int FirstStep() const override { return 63 - kAvifCqLevel; }
    std::string Describe(int step) const override {
        return "cq-level=" + std::to_string(63 - step);
    }
    Result<std::string> Encode(int step, const std::string& out) const override {
        std::vector<std::string> args = AvifSettings(63 - step);
        args.insert(args.end(), {"-o", ForTool(out), "--", source_});
        return RunJudgedByResult(tools_, "avifenc", args, input_, out, expected_, DecodeAVIFSize);
    }
    Result<bool> Lossless(const std::string&) const override { return {false, {}}; }

  private:
    const ToolRunner& tools_;
    const std::string input_;
    std::string source_;
    TempFile still_;
    PixelSize expected_;
};

// JPEG XL: cjxl's own --distance, 48 steps from 15 down to 0.1 spaced evenly in its logarithm
// (a JPEG's pixels re-encoded rather than transcoded), one thread. The lossless answer is the
// recipe's lossless JPEG XL.
class JxlEncoder final : public TunableEncoder {
  public:
    JxlEncoder(const ToolRunner& tools, ImageFormat format, std::string input)
        : tools_(tools), format_(format), input_(std::move(input)) {}
    Error Prepare() {
        auto [in, err] = ReadInput(input_, format_, "jxl");
        if (err) return err;
        expected_ = {in.raster.width, in.raster.height};
        if (format_ == ImageFormat::Gif) {
            auto [screen, screenErr] = ReadGIFScreen(Bytes(in.blob));
            if (screenErr) return screenErr;
            expected_ = screen;
        }
        return {};
    }
    int Steps() const override { return kSteps; }
    bool LosslessFirst() const override { return format_ == ImageFormat::Jpeg; }
    std::string Describe(int step) const override { return "--distance=" + Distance(step); }
    Result<std::string> Encode(int step, const std::string& out) const override {
        std::vector<std::string> args = {ForTool(input_), ForTool(out), "--quiet",
                                         "--num_threads=0", "--distance=" + Distance(step)};
        if (format_ == ImageFormat::Jpeg) args.push_back("--lossless_jpeg=0");
        return RunJudgedByResult(tools_, "cjxl", args, input_, out, expected_, DecodeJXLSize);
    }
    Result<bool> Lossless(const std::string& out) const override {
        if (Error err = CompressJxl(tools_, format_, input_, out).err) return {false, err};
        return {true, {}};
    }

  private:
    static constexpr int kSteps = 48;
    static std::string Distance(int step) {
        const double d = 15.0 * std::pow(0.1 / 15.0, step / double{kSteps - 1});
        return fmt::format("{:.3g}", d);
    }
    const ToolRunner& tools_;
    const ImageFormat format_;
    const std::string input_;
    PixelSize expected_;
};

}  // namespace

Result<std::unique_ptr<TunableEncoder>> MakeTunableEncoder(const ToolRunner& tools,
                                                           std::string_view outputFormat,
                                                           ImageFormat format,
                                                           const std::string& inputPath) {
    using Made = Result<std::unique_ptr<TunableEncoder>>;
    if (!protocol::IsCompressible(format))
        return {{}, Error::New(ErrorKind::kUnsupported, "unsupported format for a quality target")};
    if (outputFormat == protocol::kKeepFormat) {
        if (format == ImageFormat::Jpeg)
            return {std::make_unique<CjpegEncoder>(tools, inputPath), {}};
        if (format == ImageFormat::Gif)
            return {std::make_unique<LosslessOnly>(tools, format, inputPath, true), {}};
        // Read before any tool runs, as CompressPng does.
        auto [blob, err] = util::ReadWholeFile(inputPath, kMaxImageFileBytes);
        if (err) return {{}, err};
        return {
            std::make_unique<PngquantEncoder>(tools, inputPath, PNGExistColorProfile(Bytes(blob))),
            {}};
    }
    if (outputFormat == protocol::kWebpLossy || outputFormat == protocol::kWebpLossless) {
        if (outputFormat == protocol::kWebpLossless)
            return {std::make_unique<LosslessOnly>(tools, format, inputPath, false), {}};
        bool animated = false;
        if (format == ImageFormat::Gif) {
            auto [blob, err] = util::ReadWholeFile(inputPath, kMaxImageFileBytes);
            if (err) return {{}, err};
            auto [many, animErr] = IsAnimatedGIF(Bytes(blob));
            if (animErr) return {{}, animErr};
            animated = many;
        }
        return {std::make_unique<WebpEncoder>(tools, format, inputPath, animated), {}};
    }
    if (outputFormat == protocol::kAvif) {
        auto encoder = std::make_unique<AvifEncoder>(tools, inputPath);
        if (Error err = encoder->Prepare(format)) return {{}, err};
        return Made{std::move(encoder), {}};
    }
    if (outputFormat == protocol::kJxl) {
        auto encoder = std::make_unique<JxlEncoder>(tools, format, inputPath);
        if (Error err = encoder->Prepare()) return {{}, err};
        return Made{std::move(encoder), {}};
    }
    return {{},
            Error::New(ErrorKind::kUnsupported, "unsupported output format for a quality target")};
}

}  // namespace vorlin::img
