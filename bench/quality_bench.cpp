// The vorlin side of bench/quality: for each picture and each lossy output format, the fixed
// recipe against the quality search at the fixed result's own distance (measured on that picture).
//   quality_bench TOOLDIR CLASS FILE...
// One line per picture and format: class, format, file, "ok", fixed bytes, fixed distance,
// fixed milliseconds, searched bytes, searched distance, search milliseconds, encodes, setting
// (the reason after "fail" when either run failed). The searched distance is measured again.
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TOOLDIR CLASS FILE...\n", argv[0]);
        return 2;
    }
    vorlin::log::Init(false);
    const vorlin::img::ToolRunner tools(argv[1]);
    const std::string cls = argv[2];
    const fs::path work = fs::temp_directory_path() / ("vorlin-bench-quality-" +
                                                       std::to_string(::getpid()));
    fs::create_directories(work);
    for (int i = 3; i < argc; ++i) {
        const std::string file = argv[i];
        const auto format = vorlin::img::DetectFileFormat(file);
        for (std::string_view name : {"", "webp_lossy", "avif", "jxl"}) {
            const vorlin::img::OutputFormat* target = vorlin::img::FindOutputFormat(name);
            const std::string label = name.empty() ? "same" : std::string(name);
            const std::string fixedOut = (work / ("fixed" + fs::path(file).extension().string() +
                                                  std::string(target->suffix)))
                                             .string();
            std::string prefix = cls + " " + label + " " + fs::path(file).filename().string();
            fs::remove(fixedOut);
            auto t0 = Clock::now();
            auto fixed = target->recipe(tools, format, file, fixedOut);
            const double fixedMs = Ms(t0);
            auto fixedQ = fixed.err ? vorlin::Result<vorlin::img::Quality>{{}, fixed.err}
                                    : vorlin::img::MeasureQuality(file, fixedOut);
            if (fixedQ.err) {
                std::printf("%s fail %s\n", prefix.c_str(), fixedQ.err.Text().c_str());
                continue;
            }
            const std::int64_t fixedBytes = static_cast<std::int64_t>(fs::file_size(fixedOut));
            auto [temp, tempErr] = vorlin::util::CreateTempBeside(fixedOut);
            if (tempErr) return 1;
            temp.CloseFd();
            t0 = Clock::now();
            auto found =
                vorlin::img::SearchQuality(tools, name, format, file, temp.path(),
                                           fixedQ.value.distance, std::int64_t{1} << 40);
            const double searchMs = Ms(t0);
            if (found.err || !found.value.found) {
                std::printf("%s fail %s\n", prefix.c_str(),
                            found.err ? found.err.Text().c_str() : "nothing within");
                continue;
            }
            // Measured again, apart from the search.
            auto again = vorlin::img::MeasureQuality(file, temp.path());
            std::printf("%s ok %lld %.4f %.0f %lld %.4f %.0f %d %s\n", prefix.c_str(),
                        static_cast<long long>(fixedBytes), fixedQ.value.distance, fixedMs,
                        static_cast<long long>(fs::file_size(temp.path())),
                        again.err ? -1.0 : again.value.distance, searchMs, found.value.encodes,
                        found.value.setting.c_str());
            std::fflush(stdout);
        }
    }
    fs::remove_all(work);
    return 0;
}
