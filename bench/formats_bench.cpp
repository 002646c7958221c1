// The vorlin side of bench/formats.
//   table TOOLDIR CORPUS           every output format's recipe (the table's rows) on a copy of
//                                  each corpus image; one line per run: format, file, result,
//                                  milliseconds, bytes before, bytes after, SSIM against the source
//   avif-settings TOOLDIR CORPUS   avifenc with each candidate setting and cwebp's default lossy
//                                  output on each image; one line per run, same columns
// SSIM: mean of the three colour channels' SSIM (11x11 Gaussian window, sigma 1.5), both images
// decoded to 8-bit RGBA by their own format's decoder tool and put over mid grey.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vorlin/img/exec.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/output_formats.hpp"
#include "vorlin/util/log.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures what an image conversion costs in time and size and what it does to the picture. Both
// modes loop over the sorted corpus, decode each image once into a reference raster of floats,
// then time one conversion at a time inside a scratch folder that lives as long as the mode's Work
// object. Each output is decoded back through DecodeToPng and ReadPng and scored against that
// reference by Ssim, outside the timed span. Scores of -1 mean that no comparison was possible,
// and Line prints one row per run. The reference has to be loaded before the first Quality call
// for its file.
struct Rgb {
    int width = 0, height = 0;
    std::vector<float> px;  // R, G, B per pixel, alpha already put over mid grey
};

// Reads any PNG as 8-bit RGBA through libpng's simplified API.
bool ReadPng(const std::string& path, Rgb& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Asking for RGBA makes libpng convert palette, grey and 16-bit input itself, so the loop
    // below can rely on four bytes per pixel.
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> buf(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, buf.data(), 0, nullptr)) return false;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    // The cast comes first so that the product is computed in size_t and not in int.
    out.px.resize(size_t(out.width) * out.height * 3);
    for (size_t i = 0; i < size_t(out.width) * out.height; ++i) {
        const float a = buf[i * 4 + 3] / 255.0f;
        // Blends with grey 128 by alpha: a sample of 200 stays 200 at alpha 255 and becomes 128 at
        // alpha 0. Colour hidden under fully transparent pixels therefore cannot affect the score.
        for (int c = 0; c < 3; ++c) out.px[i * 3 + c] = buf[i * 4 + c] * a + 128.0f * (1 - a);
    }
    return true;
}

// The first frame of any file the corpus or a recipe produces, as an RGBA PNG at `png`.
bool DecodeToPng(const std::string& file, const std::string& png) {
    // Decoders come from the system folder and not from TOOLDIR, so the tools being measured do
    // not also decode their own output.
    const vorlin::img::ToolRunner debian("/usr/bin");
    std::string bytes;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
        char b[65536];
        for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) bytes.append(b, n);
        std::fclose(f);
    }
    // substr clamps to the length, so a short or empty file gives a short view. The size tests
    // below must precede head.substr(4, ...), which throws when the view has fewer than 4 bytes.
    const std::string_view head = std::string_view(bytes).substr(0, 16);
    // Clears the previous image's result, because the return value is only a test for existence
    // and a leftover file would pass as this call's output.
    fs::remove(png);
    vorlin::Result<std::string> r;
    // The branches go by content, not by extension. The jbrd search has to come before the general
    // JXL test, since a transcoded JPEG in a JXL container would match that one too.
    if (head.size() >= 12 && head.substr(4, 8) == "ftypavif") {
        r = debian.Execute("avifdec", {"--depth", "8", file, png});
    } else if (bytes.find("jbrd") != std::string::npos) {
        // A transcoded JPEG: djxl rebuilds the JPEG, decoded like the source JPEG was.
        const std::string jpeg = png + ".jpg";
        r = debian.Execute("djxl", {file, jpeg, "--quiet"});
        // The result of djxl is overwritten here without harm: if it wrote no JPEG, convert has no
        // input, no PNG appears and the function returns false.
        r = debian.Execute("convert", {jpeg, "-depth", "8", "PNG32:" + png});
        fs::remove(jpeg);
    } else if (head.starts_with("\xff\x0a") || (head.size() >= 8 && head.substr(4, 4) == "JXL ")) {
        r = debian.Execute("djxl", {file, png, "--quiet", "--bits_per_sample=8"});
    } else if (head.starts_with("RIFF")) {
        r = debian.Execute("dwebp", {"-quiet", file, "-o", png});
    } else {
        // The [0] suffix makes convert take the first frame only, so an animated GIF yields one
        // PNG.
        r = debian.Execute("convert", {file + "[0]", "-depth", "8", "PNG32:" + png});
    }
    return fs::exists(png);
}

// Mean SSIM over the three channels; -1 when the sizes differ.
double Ssim(const Rgb& a, const Rgb& b) {
    if (a.width != b.width || a.height != b.height) return -1;
    constexpr int kRadius = 5;
    float kernel[2 * kRadius + 1];
    float sum = 0;
    // The divisor 4.5 is 2 * 1.5 * 1.5, from sigma 1.5. One normalised row of 11 weights is enough
    // because the Gaussian is separable: two passes of 11 products replace 121 per window.
    for (int i = -kRadius; i <= kRadius; ++i) sum += kernel[i + kRadius] = std::exp(-i * i / 4.5f);
    for (float& k : kernel) k /= sum;
    const int w = a.width, h = a.height;
    // A side of 10 pixels or fewer has no room for a single 11-pixel window, so such images also
    // return -1. This keeps count above zero for the final division.
    if (w <= 2 * kRadius || h <= 2 * kRadius) return -1;
    // About 6.5 and 58.5; they keep the ratio defined where both images are black or flat and the
    // means or variances are zero.
    const double c1 = std::pow(0.01 * 255, 2), c2 = std::pow(0.03 * 255, 2);
    double total = 0;
    size_t count = 0;
    // Five maps per channel (x, y, xx, yy, xy), blurred across then down over the valid region.
    std::vector<float> maps[5], across[5];
    for (int c = 0; c < 3; ++c) {
        for (auto& m : maps) m.assign(size_t(w) * h, 0);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            const float x = a.px[i * 3 + c], y = b.px[i * 3 + c];
            maps[0][i] = x, maps[1][i] = y, maps[2][i] = x * x, maps[3][i] = y * y,
            maps[4][i] = x * y;
        }
        // Only windows that lie wholly inside the image count, so nothing is padded at the edges:
        // 512 x 384 gives 502 x 374 positions per channel.
        const int vw = w - 2 * kRadius, vh = h - 2 * kRadius;
        for (int m = 0; m < 5; ++m) {
            // Narrowed in width only. All h rows are kept because the pass down reads rows yy to
            // yy + 10.
            across[m].assign(size_t(vw) * h, 0);
            for (int yy = 0; yy < h; ++yy)
                for (int xx = 0; xx < vw; ++xx) {
                    float s = 0;
                    for (int k = 0; k <= 2 * kRadius; ++k)
                        s += kernel[k] * maps[m][size_t(yy) * w + xx + k];
                    across[m][size_t(yy) * vw + xx] = s;
                }
        }
        for (int yy = 0; yy < vh; ++yy)
            for (int xx = 0; xx < vw; ++xx) {
                double v[5];
                for (int m = 0; m < 5; ++m) {
                    float s = 0;
                    for (int k = 0; k <= 2 * kRadius; ++k)
                        s += kernel[k] * across[m][size_t(yy + k) * vw + xx];
                    v[m] = s;
                }
                const double mx = v[0], my = v[1];
                // Variances and covariance as the mean of the products minus the product of the
                // means, which is why the squared maps are blurred with the same kernel.
                const double sxx = v[2] - mx * mx, syy = v[3] - my * my, sxy = v[4] - mx * my;
                // Two flat windows of 100 and 110 have no variance, so the second factors cancel
                // and the score is 22006.5 / 22106.5, about 0.995. Identical windows give 1.
                total += ((2 * mx * my + c1) * (2 * sxy + c2)) /
                         ((mx * mx + my * my + c1) * (sxx + syy + c2));
                ++count;
            }
    }
    return total / static_cast<double>(count);
}

// Owns the scratch folder: the destructor removes it on early returns too. The process id in the
// name keeps benches running at the same time apart.
struct Work {
    fs::path dir;
    Work() {
        dir = fs::temp_directory_path() / ("vorlin-formats-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~Work() { fs::remove_all(dir); }
};

std::vector<fs::path> CorpusFiles(const fs::path& corpus) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(corpus))
        if (e.is_regular_file()) files.push_back(e.path());
    // Directory iteration has no defined order; sorting makes the rows of two runs line up.
    std::sort(files.begin(), files.end());
    return files;
}

// SSIM of `out` against `src` (whose decoded form is cached in `ref`).
double Quality(const fs::path& out, const Rgb& ref, const fs::path& scratch) {
    // A file that cannot be decoded scores -1, the same value Ssim gives for mismatched sizes. The
    // scratch PNG is replaced on each call.
    Rgb got;
    if (!DecodeToPng(out.string(), scratch.string()) || !ReadPng(scratch.string(), got)) return -1;
    return Ssim(ref, got);
}

void Line(std::string_view format, const fs::path& file, bool ok, double ms, uintmax_t before,
          uintmax_t after, double ssim) {
    std::printf("%-14s %-16s %-4s %9.1f %9ju %9ju %7.4f\n",
                format.empty() ? "same-format" : std::string(format).c_str(),
                file.filename().c_str(), ok ? "ok" : "FAIL", ms, before, after, ssim);
    // Flushed per row, so that progress shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

bool Reference(const fs::path& file, const Work& work, Rgb& ref) {
    const fs::path png = work.dir / "ref.png";
    return DecodeToPng(file.string(), png.string()) && ReadPng(png.string(), ref);
}

// A failed recipe is reported in its row and turns the exit status to 1 while the remaining runs
// go on. A source that cannot be decoded ends the run at once, as there is nothing to score
// against.
int Table(const vorlin::img::ToolRunner& tools, const fs::path& corpus) {
    Work work;
    int status = 0;
    for (const fs::path& file : CorpusFiles(corpus)) {
        Rgb ref;
        if (!Reference(file, work, ref)) {
            std::fprintf(stderr, "cannot decode %s\n", file.c_str());
            return 1;
        }
        const auto inputFormat = vorlin::img::DetectFileFormat(file.string());
        for (const auto& format : vorlin::img::OutputFormats()) {
            // Copied anew for each format, so a recipe works on the copy and the corpus file stays
            // as it was.
            const fs::path in = work.dir / file.filename();
            fs::copy_file(file, in, fs::copy_options::overwrite_existing);
            // An empty suffix means the format keeps the input's extension: photo.png becomes
            // out-photo.png.png. The prefix keeps the output from landing on the input copy.
            const fs::path out = work.dir / ("out-" + file.filename().string() +
                                             (format.suffix.empty() ? file.extension().string()
                                                                    : std::string(format.suffix)));
            fs::remove(out);
            const auto before = fs::file_size(in);
            const auto start = Clock::now();
            auto res = format.recipe(tools, inputFormat, in.string(), out.string());
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            // Success needs both no error and an output file; the removal above ensures that the
            // file is from this run.
            const bool ok = !res.err && fs::exists(out);
            const auto after = ok ? fs::file_size(out) : 0;
            Line(format.name, file, ok, ms, before, after,
                 ok ? Quality(out, ref, work.dir / "got.png") : -1);
            if (!ok) status = 1;
        }
    }
    return status;
}

int AvifSettings(const vorlin::img::ToolRunner& tools, const fs::path& corpus) {
    struct Candidate {
        const char* name;
        std::vector<std::string> args;
    };
    // Shared by the cq candidates: constant-quality mode over the whole quantiser range, one job.
    // Each candidate appends its own cq-level.
    const std::vector<std::string> q = {"--speed", "6",     "--jobs", "1",  "--min",
                                        "0",       "--max", "63",     "-a", "end-usage=q"};
    auto with = [&](std::initializer_list<std::string> more) {
        std::vector<std::string> args = q;
        args.insert(args.end(), more);
        return args;
    };
    const std::vector<Candidate> candidates = {
        {"avifenc-default", {"--jobs", "1"}},
        {"cq24", with({"-a", "cq-level=24"})},
        {"cq27", with({"-a", "cq-level=27"})},
        {"cq30", with({"-a", "cq-level=30"})},
        {"cq33", with({"-a", "cq-level=33"})},
        {"cq30-420", with({"-a", "cq-level=30", "--yuv", "420"})},
    };
    Work work;
    for (const fs::path& file : CorpusFiles(corpus)) {
        const auto inputFormat = vorlin::img::DetectFileFormat(file.string());
        // Tested before Reference, so no decoding is spent on a skipped file.
        if (inputFormat == vorlin::img::ImageFormat::Gif)
            continue;  // avifenc reads PNG and JPEG only
        Rgb ref;
        if (!Reference(file, work, ref)) return 1;
        const auto before = fs::file_size(file);
        {
            const fs::path out = work.dir / "out.webp";
            fs::remove(out);
            const auto start = Clock::now();
            // Takes the recipe from the output format table, so this baseline row runs the same
            // code as the webp_lossy row of table mode.
            auto res = vorlin::img::FindOutputFormat("webp_lossy")
                           ->recipe(tools, inputFormat, file.string(), out.string());
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            const bool ok = !res.err && fs::exists(out);
            Line("webp_lossy", file, ok, ms, before, ok ? fs::file_size(out) : 0,
                 ok ? Quality(out, ref, work.dir / "got.png") : -1);
        }
        for (const auto& c : candidates) {
            const fs::path out = work.dir / "out.avif";
            fs::remove(out);
            // A copy, because the paths appended next belong to this file while the candidate is
            // used again for the next one.
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-o", out.string(), "--", file.string()});
            const auto start = Clock::now();
            auto res = tools.Execute("avifenc", args);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            const bool ok = !res.err && fs::exists(out);
            Line(c.name, file, ok, ms, before, ok ? fs::file_size(out) : 0,
                 ok ? Quality(out, ref, work.dir / "got.png") : -1);
        }
    }
    // Failed encodes show only as FAIL rows here; unlike Table, they leave the exit status at 0.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "table" || mode == "avif-settings") && argc == 4) {
        const vorlin::img::ToolRunner tools(argv[2]);
        // The tools' own reports (Execute logs them as errors) would drown the table.
        vorlin::log::SetCaptureSink([](std::string_view) {});
        return mode == "table" ? Table(tools, argv[3]) : AvifSettings(tools, argv[3]);
    }
    std::fprintf(stderr, "usage: %s table|avif-settings TOOLDIR CORPUS\n", argv[0]);
    return 2;
}
