// Watched folders on the real server binary with the real tools: pictures count once they are
// complete, however they arrive; our own results, restores and failures never queue a picture
// again; a removed folder ends its watch; the system's limit of watches is a clear refusal; and a
// client that does not ask for the watch events sees nothing new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sample_images.hpp"
#include "support/real_tools.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/util/platform/unique_fd.hpp"
#include "web/event_channel.hpp"

namespace {

using vorlin::testing::RealToolDir;

namespace fs = std::filesystem;
namespace json = boost::json;
namespace t = vorlin::testing;
using vorlin::platform::UniqueFd;
using vorlin::web::ws::testing::OpenEvents;
using vorlin::web::ws::testing::Peer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBinary = VORLIN_SERVER_BIN;
// Short, so the suite stays quick; every quiet period below is many times as long.
constexpr const char* kSettleMs = "300";
constexpr auto kQuiet = 3s;

struct Event {
    std::string kind;
    json::object payload;
};

// The real server on a free port with the real tools, a cache of its own and an event-channel
// client that asked for the watch events. `wrapper`: a command line the server runs under.
class WatchServer {
  public:
    explicit WatchServer(std::vector<std::string> wrapper = {}) {
        port = t::PickFreePort();
        std::vector<std::string> args = {
            kBinary,       "-port",     std::to_string(port), "-binDir",
            RealToolDir(), "-cacheDir", cache.path().string()};
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        const std::string binary = args.front();
        args.erase(args.begin());
        process = std::make_unique<t::ServerProcess>(
            binary, args,
            t::EnvChanges{{"vorlin_debug", std::nullopt},
                          {"vorlin_host", std::nullopt},
                          {"vorlin_token", std::nullopt},
                          {"vorlin_allowed_origins", std::nullopt},
                          {"vorlin_watch_settle_ms", kSettleMs}});
        ready = process->WaitListening(port);
        if (ready) events = OpenEvents(port, "?events=watch", fd_);
        ready = ready && events != nullptr;
    }

    std::optional<t::HttpReply> Post(std::string_view path, const std::string& body) const {
        return t::Request(port, "POST", path, {}, body);
    }
    std::optional<t::HttpReply> Get(std::string_view path) const {
        return t::Request(port, "GET", path);
    }
    std::optional<t::HttpReply> Watch(const std::string& folder, const json::object& option = {}) {
        return Post("/watch",
                    json::serialize(json::object{{"paths", json::array{json::value(folder)}},
                                                 {"option", option}}));
    }

    // Reads events until `done` holds for one of them, or `limit` has passed; whether it held.
    bool ReadUntil(const std::function<bool(const Event&)>& done, Clock::duration limit = 180s) {
        for (const auto end = Clock::now() + limit; Clock::now() < end;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            std::optional<vorlin::web::ws::testing::PeerFrame> f =
                events->Read(static_cast<int>(std::max<std::int64_t>(left.count(), 50)));
            if (!f) continue;
            const json::object o = json::parse(f->payload).as_object();
            Event e{std::string(o.at("kind").as_string()), o.at("payload").as_object()};
            if (e.kind == "WATCH_QUEUED") {
                for (const json::value& file : e.payload.at("files").as_array())
                    pathOf[std::string(file.at("id").as_string())] =
                        std::string(file.at("path").as_string());
            }
            seen.push_back(e);
            if (done(seen.back())) return true;
        }
        return false;
    }
    // Every event of the next `period`.
    void ReadFor(Clock::duration period) {
        ReadUntil([](const Event&) { return false; }, period);
    }
    // Reads until the compression of the picture at `path` has ended; its last event.
    std::optional<Event> Outcome(const std::string& path) {
        std::optional<Event> outcome;
        ReadUntil([&](const Event& e) {
            if ((e.kind == "COMPRESS_SUCCESS" || e.kind == "COMPRESS_FAILED") && PathOf(e) == path)
                outcome = e;
            return outcome.has_value();
        });
        return outcome;
    }

    std::string PathOf(const Event& e) const {
        const json::value* id = e.payload.if_contains("id");
        if (!id) return {};
        auto it = pathOf.find(std::string(id->as_string()));
        return it == pathOf.end() ? std::string() : it->second;
    }
    // How many events of `kind` so far name the picture at `path`.
    int Count(std::string_view kind, const std::string& path) const {
        int n = 0;
        for (const Event& e : seen) n += e.kind == kind && PathOf(e) == path;
        return n;
    }
    // The WATCH_QUEUED entry of the picture at `path` (its first).
    json::object Queued(const std::string& path) const {
        for (const Event& e : seen) {
            if (e.kind != "WATCH_QUEUED") continue;
            for (const json::value& file : e.payload.at("files").as_array())
                if (file.at("path").as_string() == path) return file.as_object();
        }
        return {};
    }

    t::TempDir cache;
    int port = 0;
    bool ready = false;
    std::unique_ptr<t::ServerProcess> process;
    std::unique_ptr<Peer> events;
    std::map<std::string, std::string> pathOf;  // image ID -> path, from WATCH_QUEUED
    std::vector<Event> seen;

  private:
    UniqueFd fd_;
};

// Writes `bytes` into `path` through one descriptor, in four pieces over two seconds, reading
// the server's events meanwhile; the file is closed only after the last piece.
void WriteSlowly(WatchServer& server, const std::string& path, const std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    const size_t piece = bytes.size() / 4 + 1;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        ASSERT_EQ(::write(fd.get(), bytes.data() + at, n), static_cast<ssize_t>(n));
        server.ReadFor(500ms);
    }
}

void SkipWithoutTools() {
    const std::string dir = RealToolDir();
    for (const char* tool : {"pngquant-mod", "advpng", "cjpeg-mod"}) {
        ASSERT_EQ(::access((dir + "/" + tool).c_str(), X_OK), 0)
            << dir << " lacks " << tool << ": run scripts/build or set VORLIN_TOOLS_DIR";
    }
}

// However a picture arrives, it is compressed once, and only when complete; the results written
// over the pictures, and a restore that puts an original back, queue nothing again.
TEST(WatchedFolder, EachPictureOnceWhenCompleteWhicheverWayItArrives) {
    SkipWithoutTools();
    WatchServer server;
    ASSERT_TRUE(server.ready) << server.process->Stderr();
    t::TempDir watched, elsewhere;
    const std::string root = watched.path().string();
    const std::string there = root + "/there.png";
    t::WriteFile(there, t::MakePhotoPng(160, 120, false));
    ASSERT_EQ(server.Watch(root)->status, 200);
    ASSERT_TRUE(server.Outcome(there));

    struct Arrival {
        std::string name;
        std::string bytes;
        std::function<void(const std::string& path, const std::string& bytes)> bring;
    };
    const std::vector<Arrival> arrivals = {
        {"slow.png", t::MakePhotoPng(200, 150, false),
         [&](const std::string& path, const std::string& bytes) {
             WriteSlowly(server, path, bytes);
             // Nothing of it counted while it was written.
             EXPECT_TRUE(server.Queued(path).empty());
         }},
        {"moved.jpg", t::MakeJpeg(160, 120, 95),
         [&](const std::string& path, const std::string& bytes) {
             const std::string aside = elsewhere.Sub("moved.jpg");
             t::WriteFile(aside, bytes);
             fs::rename(aside, path);
         }},
        {"later/deeper/new.png", t::MakePhotoPng(120, 90, false),
         [&](const std::string& path, const std::string& bytes) {
             fs::create_directories(fs::path(path).parent_path());
             t::WriteFile(path, bytes);
         }},
        {"download.jpg", t::MakeJpeg(200, 150, 95),
         [&](const std::string& path, const std::string& bytes) {
             // As a browser does: the bytes under a temporary name, renamed when complete.
             WriteSlowly(server, path + ".crdownload", bytes);
             EXPECT_TRUE(server.Queued(path + ".crdownload").empty());
             EXPECT_TRUE(server.Queued(path).empty());
             fs::rename(path + ".crdownload", path);
         }},
    };
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(a.name);
        const std::string path = root + "/" + a.name;
        a.bring(path, a.bytes);
        std::optional<Event> outcome = server.Outcome(path);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, "COMPRESS_SUCCESS") << json::serialize(outcome->payload);
        // Registered with its whole size, and its result is in place.
        EXPECT_EQ(server.Queued(path).at("originalSize").as_int64(),
                  static_cast<std::int64_t>(a.bytes.size()));
        EXPECT_LT(fs::file_size(path), a.bytes.size());
    }

    // A restore writes the original back over its result: that is ours too.
    const std::string restored = root + "/moved.jpg";
    const std::string restoredId(server.Queued(restored).at("id").as_string());
    ASSERT_EQ(server.Post("/restore", "{\"ids\":[\"" + restoredId + "\"]}")->status, 200);
    server.ReadFor(kQuiet);
    EXPECT_EQ(t::ReadFile(restored), arrivals[1].bytes);
    for (const std::string& name :
         {std::string("there.png"), std::string("slow.png"), std::string("moved.jpg"),
          std::string("later/deeper/new.png"), std::string("download.jpg")}) {
        EXPECT_EQ(server.Count("COMPRESS_START", root + "/" + name), 1) << name;
    }
    EXPECT_EQ(server.Count("COMPRESS_START", root + "/download.jpg.crdownload"), 0);
}

// A picture that fails stays failed while it is unchanged (touched, or written again with the
// same bytes); new bytes are compressed.
TEST(WatchedFolder, AFailedPictureWaitsUntilItChanges) {
    SkipWithoutTools();
    WatchServer server;
    ASSERT_TRUE(server.ready) << server.process->Stderr();
    t::TempDir watched;
    ASSERT_EQ(server.Watch(watched.path().string())->status, 200);
    const std::string path = watched.Sub("broken.png");
    const std::string broken = "\x89PNG\r\n\x1a\n" + std::string(4000, 'x');
    t::WriteFile(path, broken);
    std::optional<Event> first = server.Outcome(path);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, "COMPRESS_FAILED") << json::serialize(first->payload);

    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), now, 0), 0);
    t::WriteFile(path, broken);
    server.ReadFor(kQuiet);
    EXPECT_EQ(server.Count("COMPRESS_START", path), 1);

    const std::string fixed = t::MakePhotoPng(160, 120, false);
    t::WriteFile(path, fixed);
    std::optional<Event> second;
    server.ReadUntil([&](const Event& e) {
        if (e.kind == "COMPRESS_SUCCESS" || e.kind == "COMPRESS_FAILED") second = e;
        return second && server.PathOf(*second) == path;
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, "COMPRESS_SUCCESS");
    EXPECT_EQ(server.Count("COMPRESS_START", path), 2);
    EXPECT_LT(fs::file_size(path), fixed.size());
}

// Into an output folder inside the watched one: the results there are never pictures to watch.
TEST(WatchedFolder, AnOutputFolderInsideIsNotWatched) {
    SkipWithoutTools();
    WatchServer server;
    ASSERT_TRUE(server.ready) << server.process->Stderr();
    t::TempDir watched;
    const std::string out = watched.Sub("small");
    fs::create_directories(out);
    ASSERT_EQ(
        server.Watch(watched.path().string(), {{"outputDir", out}, {"keepDates", true}})->status,
        200);
    const std::string path = watched.Sub("a.png");
    const std::string bytes = t::MakePhotoPng(160, 120, false);
    t::WriteFile(path, bytes);
    std::optional<Event> outcome = server.Outcome(path);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, "COMPRESS_SUCCESS");
    server.ReadFor(kQuiet);
    EXPECT_EQ(t::ReadFile(path), bytes);
    ASSERT_TRUE(fs::exists(out + "/a.png"));
    EXPECT_EQ(fs::last_write_time(out + "/a.png"), fs::last_write_time(path));
    EXPECT_EQ(server.Count("COMPRESS_START", path), 1);
    int queued = 0;
    for (const Event& e : server.seen) queued += e.kind == "WATCH_QUEUED";
    EXPECT_EQ(queued, 1);
}

// A watched folder removed or renamed ends its watch, with an event and a console line; the
// other watches go on.
TEST(WatchedFolder, ARemovedOrRenamedFolderEndsItsWatch) {
    WatchServer server;
    ASSERT_TRUE(server.ready) << server.process->Stderr();
    t::TempDir parent;
    const std::string removed = parent.Sub("removed"), renamed = parent.Sub("renamed"),
                      kept = parent.Sub("kept");
    for (const std::string& f : {removed, renamed, kept}) fs::create_directories(f + "/sub");
    std::map<std::string, std::string> ids;
    for (const std::string& f : {removed, renamed, kept}) {
        auto answer = server.Watch(f);
        ASSERT_EQ(answer->status, 200) << answer->body;
        ids[f] = std::string(json::parse(answer->body).at("watches").at(0).at("id").as_string());
    }
    fs::remove_all(removed);
    fs::rename(renamed, parent.Sub("elsewhere"));
    std::map<std::string, json::object> ended;
    server.ReadUntil([&](const Event& e) {
        if (e.kind == "WATCH_ENDED")
            ended[std::string(e.payload.at("path").as_string())] = e.payload;
        return ended.size() == 2;
    });
    ASSERT_EQ(ended.size(), 2u);
    for (const std::string& f : {removed, renamed}) {
        EXPECT_EQ(
            json::serialize(ended[f]),
            json::serialize(json::object{{"error", "the watched folder was removed or renamed"},
                                         {"id", ids[f]},
                                         {"path", f}}));
        EXPECT_TRUE(server.process->WaitStdout("[watch] watch of " + f +
                                               " ended: the watched folder was removed or renamed"))
            << server.process->Stdout();
    }
    const json::value listed = json::parse(server.Get("/watch")->body);
    ASSERT_EQ(listed.at("watches").as_array().size(), 1u);
    EXPECT_EQ(listed.at("watches").at(0).at("path").as_string(), kept);
}

// The routes' answers and refusals, and a client that never asked for the watch events: it
// receives the compressions as before and nothing else.
TEST(WatchedFolder, RoutesAnswersRefusalsAndClientsThatDidNotAsk) {
    SkipWithoutTools();
    WatchServer server;
    ASSERT_TRUE(server.ready) << server.process->Stderr();
    UniqueFd plainFd;
    std::unique_ptr<Peer> plain = OpenEvents(server.port, "", plainFd);
    ASSERT_TRUE(plain);
    t::TempDir watched;
    const std::string root = watched.path().string();
    fs::create_directories(root + "/inner");
    t::WriteFile(root + "/file.png", t::MakePhotoPng(64, 48, false));
    t::WriteFile(root + "/notes.txt", "not a folder");

    auto answer = server.Watch(root + "/", {{"format", "webp_lossy"}, {"keepDates", true}});
    ASSERT_EQ(answer->status, 200);
    const std::string watch =
        "{\"id\":\"1\",\"option\":{\"format\":\"webp_lossy\",\"keepDates\":true,"
        "\"measure\":false,\"outputDir\":\"\"},\"path\":\"" +
        root + "\"}";
    EXPECT_EQ(answer->body, "{\"watches\":[" + watch + "]}");
    EXPECT_EQ(answer->Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(server.Get("/watch")->body, "{\"watches\":[" + watch + "]}");
    std::optional<Event> done = server.Outcome(root + "/file.png");
    ASSERT_TRUE(done);

    struct Refusal {
        std::string body;
        int status;
        std::string error;  // empty: an empty body, as every decoding failure
    };
    const Refusal refusals[] = {
        {"{\"paths\":[\"relative/folder\"]}", 400, "relative/folder: not an absolute path"},
        {"{\"paths\":[\"" + root + "/none\"]}", 404, root + "/none: does not exist"},
        {"{\"paths\":[\"" + root + "/notes.txt\"]}", 400, root + "/notes.txt: not a folder"},
        {"{\"paths\":[\"" + root + "/inner\"]}", 409,
         root + "/inner overlaps the watched folder " + root},
        {"{\"paths\":\"" + root + "\"}", 400, ""},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.body);
        auto refused = server.Post("/watch", r.body);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, r.status);
        EXPECT_EQ(refused->body,
                  r.error.empty() ? "" : json::serialize(json::object{{"error", r.error}}));
    }
    EXPECT_EQ(server.Get("/watch")->body, "{\"watches\":[" + watch + "]}");

    // The plain client saw the compression and nothing of the watch.
    std::vector<std::string> kinds;
    plain->Send(0x1, ".");
    while (auto f = plain->Read(10000)) {
        if (f->payload == ".") break;
        kinds.emplace_back(json::parse(f->payload).at("kind").as_string());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"COMPRESS_START", "COMPRESS_SUCCESS"}));
    // The watching one learnt of the image before its start.
    ASSERT_GE(server.seen.size(), 3u);
    EXPECT_EQ(server.seen[0].kind, "WATCH_QUEUED");
    EXPECT_EQ(server.seen[0].payload.at("watch").as_string(), "1");

    EXPECT_EQ(server.Post("/watch/stop", "{\"ids\":[\"" + root + "\"]}")->body,
              "{\"watches\":[" + watch + "]}");
    EXPECT_EQ(server.Post("/watch/stop", "{\"ids\":[\"1\"]}")->body, "{\"watches\":[]}");
    EXPECT_EQ(server.Get("/watch")->body, "{\"watches\":[]}");
    // The opt-in parts of an option are listed only when given.
    auto targeted = server.Post("/watch", "{\"paths\":[\"" + root +
                                              "\"],\"option\":{\"quality\":{\"distance\":2.5},"
                                              "\"force\":true}}");
    ASSERT_EQ(targeted->status, 200) << targeted->body;
    const json::value listed = json::parse(server.Get("/watch")->body);
    const json::object& option = listed.at("watches").at(0).at("option").as_object();
    EXPECT_EQ(option.at("quality").at("distance").to_number<double>(), 2.5);
    EXPECT_EQ(option.at("force"), true);
    EXPECT_EQ(server.Post("/watch/stop", "{}")->status, 200);
    EXPECT_EQ(server.Get("/watch")->body, "{\"watches\":[]}");
    // Stopped: a new picture there is left alone.
    t::WriteFile(root + "/later.png", t::MakePhotoPng(64, 48, false));
    server.ReadFor(kQuiet);
    EXPECT_TRUE(server.Queued(root + "/later.png").empty());
}

// The system's limit of inotify watches, lowered in a user namespace of the test's own (the
// limit counts there, the machine's stays as it is): a folder with more sub-folders than it
// allows is refused whole, naming the setting; a sub-folder made later past it ends the watch.
TEST(WatchedFolder, OutOfInotifyWatchesIsAClearErrorNeverAHalfWatch) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare(1)";
    t::TempDir probe;
    const std::string probeScript = "echo 4 > /proc/sys/user/max_inotify_watches";
    if (std::system(("/usr/bin/unshare -U -r sh -c '" + probeScript + "' 2>/dev/null").c_str()) !=
        0)
        GTEST_SKIP() << "user namespaces are not available here";
    // Four watches: the root and three sub-folders.
    WatchServer server(
        {"/usr/bin/unshare", "-U", "-r", "sh", "-c", probeScript + " && exec \"$0\" \"$@\""});
    ASSERT_TRUE(server.ready) << server.process->Stderr();
    t::TempDir wide, narrow;
    for (const char* sub : {"a", "b", "c", "d", "e"}) fs::create_directories(wide.Sub(sub));
    auto refused = server.Watch(wide.path().string());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("fs.inotify.max_user_watches"), std::string::npos)
        << refused->body;
    EXPECT_EQ(server.Get("/watch")->body, "{\"watches\":[]}");

    // Refused whole: every watch of that folder was given back, so three fit now.
    for (const char* sub : {"a", "b"}) fs::create_directories(narrow.Sub(sub));
    ASSERT_EQ(server.Watch(narrow.path().string())->status, 200);
    fs::create_directories(narrow.Sub("c"));
    fs::create_directories(narrow.Sub("d"));
    std::optional<Event> ended;
    server.ReadUntil([&](const Event& e) {
        if (e.kind == "WATCH_ENDED") ended = e;
        return ended.has_value();
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->payload.at("path").as_string(), narrow.path().string());
    EXPECT_NE(
        std::string(ended->payload.at("error").as_string()).find("fs.inotify.max_user_watches"),
        std::string::npos);
    EXPECT_EQ(server.Get("/watch")->body, "{\"watches\":[]}");
}

}  // namespace
