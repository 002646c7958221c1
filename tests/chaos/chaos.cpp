/*
 * Starts a real server on generated images, kills it with SIGKILL at random moments after a
 * compress request, and checks that each original can still be recovered. The constructor writes
 * the images and keeps their bytes and times in originals_, the reference for the later checks.
 * Run() restarts the server on the same cache each time; Include() must come before RestoreAll(),
 * as it collects the ids that one sends. A failed check does not end the run but is logged and
 * gathered in counts_.
 */
#include "chaos.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "sample_images.hpp"
#include "support/server_process.hpp"
#include "vorlin/task/cache_name.hpp"

namespace vorlin::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// What a restored file has to match: the bytes and the modification time down to the nanosecond.
struct Original {
    std::string path;
    std::string bytes;
    struct timespec mtime;
};

// A mix of what users compress: photos as PNG (with and without a colour-space chunk), flat
// graphics, JPEG photos, animated GIFs, and noise that no tool can shrink (a failing result).
std::pair<std::string, std::string> MakeImage(int i) {
    // Sizes grow with i, so images of one kind differ: image 0 is a 96x72 photo and image 6 a
    // 102x78 one.
    switch (i % 6) {
        case 0:
            return {"png", MakePhotoPng(96 + i, 72 + i % 7, false)};
        case 1:
            return {"png", MakePhotoPng(80 + i, 64, true)};
        case 2:
            return {"png", MakeFlatPng(100 + i, 80)};
        case 3:
            return {"jpg", MakeJpeg(120 + i, 90, 95)};
        case 4:
            return {"gif", MakeGif(60 + i, 40, 2)};
        default:
            return {"png", MakeNoisePng(40 + i % 5, 40)};
    }
}

// Nothing means the file could not be opened, while an empty file gives an empty string. Comparing
// a missing file with an original is therefore simply false.
std::optional<std::string> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Chaos {
  public:
    Chaos(const ChaosConfig& config, std::ostream& log)
        : config_(config), log_(log), random_(config.seed) {
        pics_ = config.workDir + "/pictures";
        cache_ = config.workDir + "/cache";
        // Both folders go, since backups left by an earlier run have the same names and could pass
        // for this run's.
        fs::remove_all(pics_);
        fs::remove_all(cache_);
        fs::create_directories(pics_);
        for (int i = 0; i < config.images; ++i) {
            auto [ext, bytes] = MakeImage(i);
            char name[32];
            std::snprintf(name, sizeof name, "/img-%03d.%s", i, ext.c_str());
            // Each image gets its own time with a nanosecond part: image 2 has 1000002000 s and
            // 2007 ns. A restore that keeps whole seconds only would be noticed.
            Original o{pics_ + name, std::move(bytes), {1000000000 + i * 1000, 7 + i * 1000}};
            std::ofstream(o.path, std::ios::binary) << o.bytes;
            // Access time first, then modification time. They are set after the temporary stream
            // above has closed the file, as writing would change them again.
            const struct timespec times[2] = {o.mtime, o.mtime};
            ::utimensat(AT_FDCWD, o.path.c_str(), times, 0);
            originals_.push_back(std::move(o));
        }
        counts_.images = config.images;
    }

    ChaosCounts Run() {
        for (int round = 0; round < config_.rounds; ++round) {
            auto server = Start();
            if (!server) break;
            Include(round == 0 ? "first start" : "restart after a kill");
            // Odd rounds go back to the originals before compressing; even ones carry on from
            // whatever the last kill left behind.
            if (round % 2 == 1) {
                RestoreAll();
                CheckAllOriginal("restore after a restart", nullptr);
            }
            Post("/compress", "{}");
            // Both ends are included, so a delay of 0 kills the server right after its answer. The
            // delays come from the seeded generator, as does the choice of whom to kill.
            const int delay =
                std::uniform_int_distribution<int>(0, config_.maxKillDelayMs)(random_);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            // A negative pid signals the whole process group, so tools the server started that are
            // still in it die too. The server runs in a group of its own, which keeps this process
            // out of it.
            const bool group = std::uniform_int_distribution<int>(0, 1)(random_) == 1;
            ::kill(group ? -server->pid() : server->pid(), SIGKILL);
            // The server must be gone before CheckAfterKill() reads the files.
            server->WaitExit();
            (group ? counts_.killsGroup : counts_.killsAlone)++;
            counts_.killMomentsMs.push_back(delay);
            ++counts_.rounds;
            log_ << "round " << round + 1 << ": killed " << (group ? "with its group" : "alone")
                 << " " << delay << " ms after the request\n";
            CheckAfterKill();
        }

        // A server on the same cache restores everything.
        if (auto server = Start()) {
            Include("restart after the last kill");
            RestoreAll();
            int restored = 0;
            CheckAllOriginal("final restore", &restored);
            counts_.restoredAfterRestart = restored;
        }
        // Everything compressed to the end once more, killed, and still recoverable.
        if (auto server = Start()) {
            Include("start before the last compression");
            Post("/compress", "{}");
            // Unlike in the rounds, the kill comes after the compressions have ended, so it tests
            // finished results rather than interrupted work.
            WaitAllEnded(*server);
            ::kill(-server->pid(), SIGKILL);
            server->WaitExit();
            CheckAfterKill();
        }
        if (auto server = Start()) {
            Include("restart after compressing everything");
            RestoreAll();
            int restored = 0;
            CheckAllOriginal("restore after compressing everything", &restored);
            // A different count here replaces the earlier one, so the report does not say "all"
            // when this last restore missed an image.
            if (restored != counts_.images) counts_.restoredAfterRestart = restored;
        }
        return counts_;
    }

  private:
    // Picks a port anew for each start. Null means the server did not begin to listen; the problem
    // is then already recorded, and callers just skip their step.
    std::unique_ptr<ServerProcess> Start() {
        port_ = PickFreePort();
        auto server = std::make_unique<ServerProcess>(
            config_.serverBinary,
            std::vector<std::string>{"-port", std::to_string(port_), "-binDir", config_.toolDir,
                                     "-cacheDir", cache_},
            EnvChanges{{"vorlin_debug", std::nullopt},
                       {"vorlin_host", std::nullopt},
                       {"vorlin_token", std::nullopt}},
            StdoutKind::Pipe, /*ownProcessGroup=*/true);
        if (!server->WaitListening(port_)) {
            Problem("the server did not start: " + server->Stderr());
            return nullptr;
        }
        return server;
    }

    // A failed request gives an empty body. Include() then reports a second problem, since an
    // empty text does not parse as JSON.
    std::string Post(const std::string& target, const std::string& body) {
        auto reply = Request(port_, "POST", target, {{"Content-Type", "application/json"}}, body);
        if (!reply || reply->status != 200) {
            Problem("POST " + target + " failed");
            return {};
        }
        return reply->body;
    }

    // Includes the folder and checks the takeover: an image whose file is not its original is
    // listed compressed (its original is in the cache), every other one uncompressed.
    void Include(const std::string& when) {
        const std::string body = Post(
            "/include", json::serialize(json::object{{"paths", json::array{json::value(pics_)}}}));
        // Cleared before the answer is parsed, so after a bad one RestoreAll() sends an empty list
        // rather than ids from an earlier server.
        ids_.clear();
        boost::system::error_code ec;
        const json::value v = json::parse(body, ec);
        if (ec || !v.is_object() || !v.as_object().contains("files")) {
            Problem(when + ": bad include answer " + body);
            return;
        }
        std::map<std::string, bool> compressed;
        for (const auto& f : v.at("files").as_array()) {
            const auto& o = f.as_object();
            const std::string path = json::value_to<std::string>(o.at("path"));
            ids_.push_back(json::value_to<std::string>(o.at("id")));
            compressed[path] = o.contains("compressedSize");
        }
        // Counted by path, so one listed twice counts once. This has to come before the loop
        // below, whose compressed[...] adds an entry for a path that was not listed.
        if (static_cast<int>(compressed.size()) != counts_.images)
            Problem(when + ": " + std::to_string(compressed.size()) + " images registered");
        for (const auto& o : originals_) {
            const bool isOriginal = Slurp(o.path) == o.bytes;
            // The two flags must differ. Both true means an untouched original listed as
            // compressed; both false means a changed file listed as uncompressed, or not listed.
            if (compressed[o.path] == isOriginal)
                Problem(when + ": " + o.path +
                        (isOriginal ? " listed compressed" : " holds a result, not taken over"));
            if (!isOriginal && compressed[o.path]) ++counts_.adopted;
        }
    }

    void RestoreAll() {
        json::array ids;
        for (const auto& id : ids_) ids.emplace_back(id);
        Post("/restore", json::serialize(json::object{{"ids", ids}}));
    }

    // Right after a kill: every image path holds a file that decodes, and it is the original or a
    // result whose original lies in the cache.
    void CheckAfterKill() {
        for (const auto& o : originals_) {
            const std::optional<std::string> now = Slurp(o.path);
            if (!now) {
                Lost(o, "nothing at the path");
                continue;
            }
            // An undecodable file is recorded and still goes on to the backup check, so it can be
            // reported as lost as well.
            if (!DecodeSample(*now).ok) Problem(o.path + " does not decode");
            if (*now == o.bytes) continue;
            // The backup has to be looked up under the name the server gives it, hence the
            // server's own encoding of the full path.
            const std::string backup = cache_ + "/backup/" + task::EncodeCacheName(o.path);
            if (Slurp(backup) == o.bytes) {
                ++counts_.compressedAtKills;
            } else {
                Lost(o, "a result at the path and no original in the cache");
            }
        }
    }

    // `restored` may be null when the caller wants no count. An image counts only if its bytes,
    // seconds and nanoseconds all match.
    void CheckAllOriginal(const std::string& when, int* restored) {
        for (const auto& o : originals_) {
            struct stat st {};
            const bool same = Slurp(o.path) == o.bytes && ::stat(o.path.c_str(), &st) == 0 &&
                              st.st_mtim.tv_sec == o.mtime.tv_sec &&
                              st.st_mtim.tv_nsec == o.mtime.tv_nsec;
            if (same && restored) ++*restored;
            if (!same) Lost(o, when + ": not the original byte for byte with its time");
        }
    }

    // Waits until the server has logged the end of every image's compression.
    void WaitAllEnded(const ServerProcess& server) {
        // A steady clock, so setting the system time does not shorten or stretch the limit. When
        // it runs out, a problem is recorded and the run goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Both marks are counted afresh over the output on each pass: with 12 images, 10 of
            // one and 2 of the other are enough.
            const std::string out = server.Stdout();
            int ended = 0;
            for (const char* mark : {"compress >>> ", "compress !!! "})
                for (size_t at = out.find(mark); at != std::string::npos;
                     at = out.find(mark, at + 1))
                    ++ended;
            if (ended >= counts_.images) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Problem("the compressions did not end");
    }

    // Counts findings, not images: one that stays lost is added again at each later check.
    void Lost(const Original& o, const std::string& why) {
        ++counts_.lost;
        Problem("lost " + o.path + ": " + why);
    }
    void Problem(const std::string& what) {
        counts_.problems.push_back(what);
        log_ << "PROBLEM " << what << "\n";
    }

    // Only a reference, so the configuration must outlive this object; RunChaos() uses it within a
    // single call.
    const ChaosConfig& config_;
    std::ostream& log_;
    std::mt19937_64 random_;
    std::string pics_, cache_;
    std::vector<Original> originals_;
    std::vector<std::string> ids_;
    int port_ = 0;
    ChaosCounts counts_;
};

}  // namespace

ChaosCounts RunChaos(const ChaosConfig& config, std::ostream& log) {
    return Chaos(config, log).Run();
}

// The kills and their moments are those of the rounds; the one after the last compression is not
// among them. A full restore of 12 images reads "all (12 of 12)", a partial one "9 of 12".
std::string Describe(const ChaosCounts& c) {
    std::ostringstream out;
    out << "rounds: " << c.rounds << "\n"
        << "images: " << c.images << "\n"
        << "kills: " << c.killsAlone + c.killsGroup << " (alone " << c.killsAlone
        << ", with the process group " << c.killsGroup << ")\n"
        << "kill moments (ms after the compress request):";
    for (int ms : c.killMomentsMs) out << " " << ms;
    out << "\n"
        << "results found at image paths after kills: " << c.compressedAtKills << "\n"
        << "images taken over as compressed by a restarted server: " << c.adopted << "\n"
        << "lost: " << c.lost << "\n"
        << "restored after restart: " << (c.restoredAfterRestart == c.images ? "all (" : "")
        << c.restoredAfterRestart << " of " << c.images
        << (c.restoredAfterRestart == c.images ? ")" : "") << "\n"
        << "problems: " << c.problems.size() << "\n";
    return out.str();
}

}  // namespace vorlin::testing
