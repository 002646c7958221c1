// The task manager driven in process, no HTTP, for the scripts bench/compress and bench/include.
//
//   vorlin_bench_compress corpus DIR COUNT
//       writes COUNT small images into DIR, PNG, JPEG and GIF in turn, of varying sizes
//   vorlin_bench_compress compress TOOLDIR CACHEDIR SRC OUT
//       includes SRC, compresses every image into the folder OUT through a manager and waits
//       for all of them; prints "images N succeeded S failed F seconds T"
//   vorlin_bench_compress include TREE
//       GrepImages of TREE, then Include of TREE into a fresh manager; prints the times, the
//       peak and resident memory growth, and the bytes per registered image
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "sample_images.hpp"
#include "vorlin/cfg/cfg.hpp"
#include "vorlin/task/task_manager.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace task = vorlin::task;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

int Corpus(const std::string& dir, int count) {
    namespace t = vorlin::testing;
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        const int w = 96 + (i * 13) % 96, h = 72 + (i * 7) % 72;
        std::string name, bytes;
        switch (i % 3) {
            case 0:
                name = "img" + std::to_string(i) + ".png";
                bytes = t::MakePhotoPng(w, h, false);
                break;
            case 1:
                name = "img" + std::to_string(i) + ".jpg";
                bytes = t::MakeJpeg(w, h, 95);
                break;
            default:
                name = "img" + std::to_string(i) + ".gif";
                bytes = t::MakeGif(w, h, 1);
                break;
        }
        std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out || bytes.empty()) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}

int Compress(const std::string& toolDir, const std::string& cacheDir, const std::string& src,
             const std::string& out) {
    vorlin::log::Init(false);
    // Keep the console quiet: the log lines go nowhere, at the cost they have in the server.
    vorlin::log::SetCaptureSink([](std::string_view) {});

    std::mutex mu;
    std::condition_variable cv;
    size_t succeeded = 0, failed = 0;
    task::TaskManager m(task::Settings{cacheDir, toolDir});
    m.SetCallbacks(
        nullptr,
        [&](const task::ImagePtr&) {
            std::lock_guard lock(mu);
            ++succeeded;
            cv.notify_all();
        },
        [&](const task::ImagePtr&, const vorlin::Error&) {
            std::lock_guard lock(mu);
            ++failed;
            cv.notify_all();
        });

    const auto start = Clock::now();
    const size_t images = m.Include({src}).size();
    m.Compress({}, std::make_shared<const task::Option>(task::Option{out, ""}));
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return succeeded + failed == images; });
    }
    std::printf("images %zu succeeded %zu failed %zu seconds %.3f slots %zu\n", images, succeeded,
                failed, Seconds(start), m.Slots());
    return 0;
}

long PeakKiB() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Resident memory after handing freed blocks back, so that only live data counts.
long ResidentKiB() {
    ::malloc_trim(0);
    long pages = 0, resident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int Include(const std::string& tree) {
    auto start = Clock::now();
    const size_t scanned = vorlin::util::GrepImages({tree}).size();
    const double scanSeconds = Seconds(start);

    const long peakBefore = PeakKiB(), residentBefore = ResidentKiB();
    // The default record's folders, as the server would have without options.
    const vorlin::cfg::cfg defaults;
    task::TaskManager m(task::Settings{defaults.cacheDir, defaults.binDir}, 1);
    start = Clock::now();
    const size_t images = m.Include({tree}).size();
    const double includeSeconds = Seconds(start);
    const long peakAfter = PeakKiB(), residentAfter = ResidentKiB();
    std::printf(
        "images %zu scanned %zu grep_seconds %.3f include_seconds %.3f peak_kib %ld "
        "peak_growth_kib %ld resident_growth_kib %ld bytes_per_image %.0f\n",
        images, scanned, scanSeconds, includeSeconds, peakAfter, peakAfter - peakBefore,
        residentAfter - residentBefore,
        images ? 1024.0 * static_cast<double>(residentAfter - residentBefore) / images : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "corpus" && argc == 4) return Corpus(argv[2], std::stoi(argv[3]));
    if (mode == "compress" && argc == 6) return Compress(argv[2], argv[3], argv[4], argv[5]);
    if (mode == "include" && argc == 3) return Include(argv[2]);
    std::fprintf(stderr,
                 "usage: %s corpus DIR COUNT | compress TOOLDIR CACHEDIR SRC OUT | include TREE\n",
                 argv[0]);
    return 2;
}
