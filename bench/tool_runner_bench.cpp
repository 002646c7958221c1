// The vorlin side of bench/tools.
//   spawn N TOOLDIR          N runs of Execute("true") with TOOLDIR as the tool directory; prints
//                            the wall time in seconds.
//   recipes TOOLDIR CORPUS   each recipe on a copy of its corpus images; prints one line per run:
//                            recipe, file, result, milliseconds, bytes before, bytes after.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "vorlin/img/exec.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/recipes.hpp"
#include "vorlin/util/log.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times external tools as run through ToolRunner, either the bare cost of starting a process or
// the work of whole recipes. Spawn repeats one trivial command and prints a single total, while
// Recipes walks a fixed table of recipe and file pairs and prints a row for each. Recipes works on
// copies in a per-process temporary folder, which it removes after the last row. In both modes a
// failure leads to exit status 1, but Spawn stops at the first one and Recipes carries on.
int Spawn(int n, const char* toolDir) {
    const vorlin::img::ToolRunner tools(toolDir);
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto r = tools.Execute("true", {});
        if (r.err) {
            // Gives up without printing a time, since a total over fewer than N runs could not be
            // compared.
            std::fprintf(stderr, "Execute failed: %s\n", r.err.Text().c_str());
            return 1;
        }
    }
    std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

int Recipes(const char* toolDir, const fs::path& corpus) {
    const vorlin::img::ToolRunner tools(toolDir);
    // The tools' own reports (Execute logs them as errors) would drown the table.
    vorlin::log::SetCaptureSink([](std::string_view) {});
    using Fn = std::function<vorlin::Result<std::string>(const vorlin::img::ToolRunner&,
                                                         const std::string&, const std::string&)>;
    // One row of the table; outExt is appended to the whole file name, so photo.png with .webp is
    // written to out-photo.png.webp.
    struct Run {
        const char* recipe;
        const char* file;
        const char* outExt;
        Fn fn;
    };
    // Binds the lossless flag so that CompressWebp fits the three-argument Fn. Format detection
    // happens inside the returned call and is therefore part of the measured time.
    auto webp = [](bool lossless) {
        return [lossless](const vorlin::img::ToolRunner& tools, const std::string& in,
                          const std::string& out) {
            return vorlin::img::CompressWebp(tools, vorlin::img::DetectFileFormat(in), in, out,
                                             lossless);
        };
    };
    const Run runs[] = {
        {"CompressPng", "photo.png", ".png", vorlin::img::CompressPng},
        {"CompressPng", "photo-srgb.png", ".png", vorlin::img::CompressPng},
        {"CompressPng", "flat.png", ".png", vorlin::img::CompressPng},
        {"Cjpeg", "photo.jpg", ".jpg", vorlin::img::Cjpeg},
        {"Gifsicle", "anim.gif", ".gif", vorlin::img::Gifsicle},
        {"CompressWebp-lossy", "photo.png", ".webp", webp(false)},
        {"CompressWebp-lossless", "flat.png", ".webp", webp(true)},
        {"CompressWebp-lossy", "photo.jpg", ".webp", webp(false)},
        {"CompressWebp-lossy", "anim.gif", ".webp", webp(false)},
    };
    const fs::path work =
        fs::temp_directory_path() / ("vorlin-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    int status = 0;
    for (const auto& r : runs) {
        const fs::path in = work / r.file;
        // Files such as photo.png occur in several rows, so the copy must be allowed to replace an
        // earlier one. This overload throws on failure, so the corpus has to hold each file named
        // in the table.
        fs::copy_file(corpus / r.file, in, fs::copy_options::overwrite_existing);
        const fs::path out = work / (std::string("out-") + r.file + r.outExt);
        // Without this, an output left under the same name could be measured as the result of a
        // recipe that wrote nothing.
        fs::remove(out);
        const auto before = fs::file_size(in);
        auto start = Clock::now();
        auto res = r.fn(tools, in.string(), out.string());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // A missing output counts as 0 bytes; the ok or FAIL column depends on the recipe's error
        // alone.
        const auto after = fs::exists(out) ? fs::file_size(out) : 0;
        std::printf("%-22s %-15s %-4s %9.1f %9ju %9ju\n", r.recipe, r.file, res.err ? "FAIL" : "ok",
                    ms, static_cast<uintmax_t>(before), static_cast<uintmax_t>(after));
        if (res.err) status = 1;
    }
    fs::remove_all(work);
    return status;
}

}  // namespace

// Exit status 2 marks a wrong command line, apart from the 1 of a failed run.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "spawn" && argc == 4) return Spawn(std::atoi(argv[2]), argv[3]);
    if (mode == "recipes" && argc == 4) return Recipes(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s spawn N TOOLDIR | recipes TOOLDIR CORPUS\n", argv[0]);
    return 2;
}
