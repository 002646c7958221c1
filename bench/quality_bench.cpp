// The vorlin side of bench/quality: for each lossy output format and picture, the fixed recipe
// against the quality search at the fixed recipe's distance.
//   quality_bench TOOLDIR worst CLASS FILE...   the target: the fixed recipe's worst distance over
//                                               the files (the class)
//   quality_bench TOOLDIR own CLASS FILE...     the target: its distance on each picture
// One line per picture and format: class, format, file, "ok", fixed bytes, fixed distance,
// fixed milliseconds, searched bytes, searched distance, search milliseconds, encodes, setting
// (the reason after "fail" when either run failed). The searched distance is measured again.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vorlin/img/exec.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/output_formats.hpp"
#include "vorlin/img/quality.hpp"
#include "vorlin/img/quality_search.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/log.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The fixed recipe's run on one picture.
struct Fixed {
    std::string file;
    vorlin::img::ImageFormat format = vorlin::img::ImageFormat::None;
    bool ok = false;
    std::string why;
    std::int64_t bytes = 0;
    double distance = 0;
    double ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s TOOLDIR worst|own CLASS FILE...\n", argv[0]);
        return 2;
    }
    vorlin::log::Init(false);
    const vorlin::img::ToolRunner tools(argv[1]);
    const bool worst = std::string(argv[2]) == "worst";
    const std::string cls = argv[3];
    const fs::path work =
        fs::temp_directory_path() / ("vorlin-bench-quality-" + std::to_string(::getpid()));
    fs::create_directories(work);
    for (std::string_view name : {"", "webp_lossy", "avif", "jxl"}) {
        const vorlin::img::OutputFormat* target = vorlin::img::FindOutputFormat(name);
        const std::string label = name.empty() ? "same" : std::string(name);
        // The fixed recipe on every picture first: with "worst" its worst distance over the class
        // is every picture's target.
        std::vector<Fixed> fixed;
        double worstDistance = 0;
        for (int i = 4; i < argc; ++i) {
            Fixed f;
            f.file = argv[i];
            f.format = vorlin::img::DetectFileFormat(f.file);
            const std::string out = (work / ("fixed" + fs::path(f.file).extension().string() +
                                             std::string(target->suffix)))
                                        .string();
            fs::remove(out);
            const auto t0 = Clock::now();
            auto run = target->recipe(tools, f.format, f.file, out);
            f.ms = Ms(t0);
            auto q = run.err ? vorlin::Result<vorlin::img::Quality>{{}, run.err}
                             : vorlin::img::MeasureQuality(f.file, out);
            if (q.err) {
                f.why = q.err.Text();
            } else {
                f.ok = true;
                f.bytes = static_cast<std::int64_t>(fs::file_size(out));
                f.distance = q.value.distance;
                worstDistance = std::max(worstDistance, f.distance);
            }
            fixed.push_back(std::move(f));
        }
        for (const Fixed& f : fixed) {
            const std::string prefix =
                cls + " " + label + " " + fs::path(f.file).filename().string();
            if (!f.ok) {
                std::printf("%s fail %s\n", prefix.c_str(), f.why.c_str());
                continue;
            }
            const std::string out = (work / ("search" + fs::path(f.file).extension().string() +
                                             std::string(target->suffix)))
                                        .string();
            auto [temp, tempErr] = vorlin::util::CreateTempBeside(out);
            if (tempErr) return 1;
            temp.CloseFd();
            const auto t0 = Clock::now();
            auto found = vorlin::img::SearchQuality(tools, name, f.format, f.file, temp.path(),
                                                    worst ? worstDistance : f.distance,
                                                    std::int64_t{1} << 40);
            const double searchMs = Ms(t0);
            if (found.err || !found.value.found) {
                std::printf("%s fail %s\n", prefix.c_str(),
                            found.err ? found.err.Text().c_str() : "nothing within");
                continue;
            }
            // Measured again, apart from the search.
            auto again = vorlin::img::MeasureQuality(f.file, temp.path());
            std::printf("%s ok %lld %.4f %.0f %lld %.4f %.0f %d %s\n", prefix.c_str(),
                        static_cast<long long>(f.bytes), f.distance, f.ms,
                        static_cast<long long>(fs::file_size(temp.path())),
                        again.err ? -1.0 : again.value.distance, searchMs, found.value.encodes,
                        found.value.setting.c_str());
            std::fflush(stdout);
        }
    }
    fs::remove_all(work);
    return 0;
}
