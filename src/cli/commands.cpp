#include "cli/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/cache_server.hpp"
#include "cli/paths.hpp"
#include "cli/server_log.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/durable_file.hpp"

namespace vorlin::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using asio::awaitable;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// How many times one command goes on with another server after the one it joined has ended.
constexpr int kMaxMoves = 5;

void Warn(const std::string& sentence) {
    Emit(stderr, "vorlin: " + sentence + "\n");
}

// Keeps why the command failed; RunCommand says it (or goes on with another server).
int Fail(Session& s, Failure f) {
    const int status = f.status;
    s.failure = std::move(f);
    return status;
}

void JsonLine(const json::object& o) {
    Emit(stdout, json::serialize(o) + "\n");
}

// The server to talk to: the one named by --server, else the cache's: the server already running
// on it (another run's), else our own, started now.
awaitable<Result<Api>> Connect(Session& s) {
    if (!s.invocation.serverUrl.empty()) {
        Result<ServerEndpoint> ep = ParseServerUrl(s.invocation.serverUrl);
        if (!ep) co_return ep.failure();
        if (const char* token = std::getenv("VORLIN_TOKEN")) ep->token = token;
        s.link = std::make_unique<ServerLink>(ep.value());
        Api api(*s.link);
        if (Status st = co_await api.Info(std::chrono::seconds(10))) {
            Failure f = *st;
            f.message +=
                " Is it running? Start one with scripts/run, or leave out --server "
                "(and VORLIN_URL) to let vorlin start its own.";
            co_return f;
        }
        co_return api;
    }
    Result<ChildServerSettings> settings = LocateChildServer(s.selfExe, s.invocation.binDir);
    if (!settings) co_return settings.failure();
    Result<CacheServer> server = co_await ServeCache(settings.value());
    if (!server) co_return server.failure();
    s.cacheDir = settings->cacheDir;
    s.child = std::move(server->child);
    s.joinedPid = s.child ? 0 : server->pid;
    if (s.joinedPid != 0) {
        Warn("using the server already running on this cache (pid " + std::to_string(s.joinedPid) +
             ").");
    }
    s.link = std::make_unique<ServerLink>(server->endpoint);
    co_return Api(*s.link);
}

// Whether the joined server has ended, so that the command can go on with another: a failure
// then is no failure of the images (our own server's end stays a failure, as before).
awaitable<bool> JoinedServerEnded(Session& s) {
    if (s.joinedPid == 0 || s.moves >= kMaxMoves) co_return false;
    // Still the owner and answering: the failure is the command's own. Otherwise the server is
    // ending (its lock goes with its process, and the owner file with it).
    const bool gone = co_await OwnerGone(s.cacheDir, s.joinedPid, std::chrono::milliseconds(0));
    if (!gone) {
        const Status unanswered = co_await Api(*s.link).Info(std::chrono::seconds(2));
        if (!unanswered) co_return false;
        const bool ended = co_await OwnerGone(s.cacheDir, s.joinedPid, std::chrono::seconds(10));
        if (!ended) co_return false;
    }
    ++s.moves;
    Warn("the server on this cache (pid " + std::to_string(s.joinedPid) +
         ") has ended; going on with another.");
    s.joinedPid = 0;
    co_return true;
}

// Says which typed files the scan will pass over (once: not again when the command runs again).
void WarnAboutNonImages(const Session& s, const std::vector<UserPath>& paths) {
    if (s.moves > 0) return;
    for (const UserPath& p : paths) {
        if (!p.folder && !HasImageExtension(p.absolute))
            Warn("skipping " + p.typed + ": only .png, .jpg, .jpeg and .gif files are images.");
    }
}

std::vector<std::string> Absolutes(const std::vector<UserPath>& paths) {
    std::vector<std::string> out;
    for (const UserPath& p : paths) out.push_back(p.absolute);
    return out;
}

std::string Typed(const std::vector<UserPath>& paths) {
    std::string out;
    for (const UserPath& p : paths) out += (out.empty() ? "" : ", ") + p.typed;
    return out;
}

// Registers the paths and returns the images under them; none is a failure.
awaitable<Result<std::vector<ImageInfo>>> ImagesUnder(Api& api,
                                                      const std::vector<UserPath>& paths) {
    if (Status st = co_await api.Include(Absolutes(paths))) co_return *st;
    Result<std::vector<ImageInfo>> all = co_await api.Images();
    if (!all) co_return all.failure();
    std::vector<ImageInfo> selected = SelectUnder(all.value(), paths);
    if (selected.empty()) {
        co_return UsageFailure("no images (.png, .jpg, .jpeg or .gif files) found in " +
                               Typed(paths) + ".");
    }
    co_return selected;
}

// When the event channel breaks, our own server's end is the likelier story.
Failure ChannelLost(Session& s, Failure f) {
    if (s.child) {
        f.message += " vorlin-server may have ended; its log is " + s.child->logPath() + ".";
    }
    return f;
}

// On the server s.link names: registers the paths and queues the run's images (the first time
// every image under them that is not compressed yet; after a move what is left of the run), and
// returns the event channel that reports them.
awaitable<Result<EventChannel>> Queue(Session& s, const std::vector<UserPath>& paths,
                                      const CompressOptions& options) {
    Api api(*s.link);
    // Opened before the listing, so that an image that another client of a shared server
    // compresses after the listing is seen finishing, and before the request, so that no event
    // of ours can be missed.
    Result<EventChannel> events = co_await s.link->OpenEvents();
    if (!events) co_return events.failure();
    Result<std::vector<ImageInfo>> images = co_await ImagesUnder(api, paths);
    if (!images) co_return images.failure();

    std::vector<std::string> ids;
    if (!s.run) {
        std::vector<ImageInfo> queued;
        std::vector<ImageResult> skipped;
        for (const ImageInfo& image : images.value()) {
            if (image.compressedSize) {
                skipped.push_back({image, Outcome::Skipped, *image.compressedSize, {}, {}});
            } else {
                queued.push_back(image);
                ids.push_back(image.id);
            }
        }
        s.run.emplace(std::move(queued), std::move(skipped), Clock::now());
    } else {
        CompressionRun::Moved moved = s.run->MoveTo(images.value());
        for (const ImageResult& r : moved.finished) s.reporter->Finished(*s.run, r);
        ids = std::move(moved.ids);
    }
    if (!ids.empty()) {
        if (Status st = co_await api.Compress(ids, options)) co_return *st;
    }
    co_return std::move(events);
}

// After the joined server has ended: the rest of the run on the cache's next server (our own,
// or that of another run that was quicker to start one).
awaitable<Result<EventChannel>> MoveOn(Session& s, const std::vector<UserPath>& paths,
                                       const CompressOptions& options) {
    for (;;) {
        Result<Api> api = co_await Connect(s);
        if (!api) co_return api.failure();
        Result<EventChannel> events = co_await Queue(s, paths, options);
        if (events) co_return std::move(events);
        // (co_await outside || and &&: g++ 12 mishandles it there.)
        const bool ended = co_await JoinedServerEnded(s);
        if (!ended) co_return std::move(events);
    }
}

// A failure event on a server that other runs may share: two runs that both asked for an image
// compress it once, and the second attempt, refused as compressed already, may report before the
// first one's success. The listing says how the image stands; a compressed one counts as such.
awaitable<void> CheckFailure(Session& s, ServerEvent& event) {
    Result<std::vector<ImageInfo>> now = co_await Api(*s.link).Images();
    if (!now) co_return;
    for (const ImageInfo& image : now.value()) {
        if (image.id == event.id && image.compressedSize) {
            event.kind = EventKind::Success;
            event.compressedSize = *image.compressedSize;
            event.error.clear();
        }
    }
}

// Redraws the progress line while compressions run.
awaitable<void> Ticker(Session& s, std::shared_ptr<bool> stop,
                       std::shared_ptr<asio::steady_timer> timer) {
    while (!*stop) {
        timer->expires_after(std::chrono::milliseconds(100));
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (*stop || ec) break;
        s.reporter->Tick(*s.run);
    }
}

awaitable<int> Compress(Session& s) {
    const Invocation& inv = s.invocation;
    Result<std::vector<UserPath>> paths = ResolvePaths(inv.paths, s.workingDir);
    if (!paths) co_return Fail(s, paths.failure());
    WarnAboutNonImages(s, paths.value());

    CompressOptions options;
    options.format = inv.format;
    options.keepDates = inv.keepDates;
    if (!inv.outDir.empty()) {
        fs::path out = inv.outDir;
        if (out.is_relative()) out = fs::path(s.workingDir) / out;
        options.outputDir = out.lexically_normal().string();
        while (options.outputDir.size() > 1 && options.outputDir.back() == '/')
            options.outputDir.pop_back();
        std::error_code ec;
        fs::create_directories(options.outputDir, ec);
        if (ec || !fs::is_directory(options.outputDir)) {
            co_return Fail(s, UsageFailure("cannot create the output folder " + inv.outDir + ": " +
                                           (ec ? ec.message()
                                               : std::string("a file of that name is in the way")) +
                                           ". Choose another with --out."));
        }
    }

    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(s, api.failure());
    s.reporter = MakeCompressReporter(s.mode, s.workingDir);
    Result<EventChannel> events = co_await Queue(s, paths.value(), options);
    if (!events) co_return Fail(s, events.failure());
    s.reporter->Begin(*s.run);
    s.begun = true;

    auto executor = co_await asio::this_coro::executor;
    auto stop = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(executor);
    if (s.mode == OutputMode::Terminal && !s.run->finished())
        asio::co_spawn(executor, Ticker(s, stop, timer), asio::detached);
    struct StopTicker {
        std::shared_ptr<bool> stop;
        std::shared_ptr<asio::steady_timer> timer;
        ~StopTicker() {
            *stop = true;
            timer->cancel();
        }
    } stopTicker{stop, timer};

    // A server we started logs why an image failed; another server's log is not ours to read.
    std::optional<FailureCauses> causes;
    if (s.child) causes.emplace(s.child->logPath());
    while (!s.run->finished()) {
        Result<std::string> message = co_await events->Next();
        if (!message) {
            const bool ended = co_await JoinedServerEnded(s);
            if (!ended) co_return Fail(s, ChannelLost(s, message.failure()));
            events = co_await MoveOn(s, paths.value(), options);
            if (!events) co_return Fail(s, events.failure());
            continue;
        }
        std::optional<ServerEvent> event = ParseEvent(message.value());
        if (!event || !s.run->IsPending(event->id)) continue;
        if (event->kind == EventKind::Failed && event->error == "COMPRESS_FAILED")
            co_await CheckFailure(s, *event);
        if (causes && event->kind == EventKind::Failed && event->error != "COMPRESS_LARGER") {
            if (s.child) s.child->CatchUpLog();  // its log line came before the event
            if (const ImageInfo* image = s.run->Find(event->id))
                event->cause = causes->For(image->path);
        }
        std::optional<ImageResult> result = s.run->Apply(*event);
        if (result) {
            s.reporter->Finished(*s.run, *result);
        } else if (event->kind == EventKind::Start) {
            for (const ImageInfo* w : s.run->Working()) {
                if (w->id == event->id) s.reporter->Started(*s.run, *w);
            }
        }
    }
    s.reporter->End(*s.run);
    co_return Tally(s.run->results()).count(Outcome::Failed) > 0 ? kExitImageFailed : kExitOk;
}

// The kept originals under the typed paths (all without one). The paths need not exist: a kept
// original may be all that is left of a folder.
awaitable<Result<std::vector<KeptOriginal>>> KeptUnder(Session& s, Api& api) {
    Result<std::vector<KeptOriginal>> kept = co_await api.Kept();
    if (!kept || s.invocation.paths.empty()) co_return kept;
    std::vector<KeptOriginal> selected;
    for (const KeptOriginal& k : kept.value()) {
        for (const std::string& typed : s.invocation.paths) {
            std::string root =
                (std::filesystem::path(s.workingDir) / typed).lexically_normal().string();
            while (root.size() > 1 && root.back() == '/') root.pop_back();
            if (IsUnder(k.path, root)) {
                selected.push_back(k);
                break;
            }
        }
    }
    co_return selected;
}

awaitable<int> ListKept(Session& s) {
    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(s, api.failure());
    Result<std::vector<KeptOriginal>> kept = co_await KeptUnder(s, api.value());
    if (!kept) co_return Fail(s, kept.failure());
    if (s.mode == OutputMode::Json) {
        for (const KeptOriginal& k : kept.value())
            JsonLine({{"id", k.id}, {"path", k.path}, {"size", k.size}});
        co_return kExitOk;
    }
    if (kept->empty()) {
        Emit(stdout, "No originals are kept aside.\n");
        co_return kExitOk;
    }
    Table table({"Size", "Original"});
    for (const KeptOriginal& k : kept.value())
        table.Add({s.mode == OutputMode::Terminal ? HumanBytes(k.size) : std::to_string(k.size),
                   DisplayPath(k.path, s.workingDir)});
    Emit(stdout, table.Render());
    Emit(stdout, "vorlin restore --kept [PATH...] puts them back.\n");
    co_return kExitOk;
}

awaitable<int> RestoreKept(Session& s) {
    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(s, api.failure());
    Result<std::vector<KeptOriginal>> kept = co_await KeptUnder(s, api.value());
    if (!kept) co_return Fail(s, kept.failure());
    std::vector<std::string> ids;
    for (const KeptOriginal& k : kept.value()) ids.push_back(k.id);
    std::size_t restored = 0;
    if (!ids.empty()) {
        Result<std::vector<KeptRestored>> done = co_await api->RestoreKept(ids);
        if (!done) co_return Fail(s, done.failure());
        for (const KeptRestored& r : done.value()) {
            std::string original;
            for (const KeptOriginal& k : kept.value())
                if (k.id == r.id) original = k.path;
            restored += r.error.empty();
            if (s.mode == OutputMode::Json) {
                json::object o{{"event", "done"},
                               {"id", r.id},
                               {"path", original},
                               {"status", r.error.empty() ? "restored" : "failed"}};
                if (r.error.empty())
                    o["restoredTo"] = r.path;
                else
                    o["error"] = r.error;
                JsonLine(o);
            } else if (r.error.empty()) {
                Emit(stdout,
                     "restored    " + DisplayPath(original, s.workingDir) +
                         (r.path == original ? "" : "  as " + DisplayPath(r.path, s.workingDir)) +
                         "\n");
            } else {
                Emit(stdout,
                     "failed      " + DisplayPath(original, s.workingDir) + ": " + r.error + "\n");
            }
        }
    }
    const std::size_t failed = ids.size() - restored;
    if (s.mode == OutputMode::Json) {
        JsonLine({{"event", "summary"},
                  {"kept", ids.size()},
                  {"restored", restored},
                  {"failed", failed}});
    } else if (ids.empty()) {
        Emit(stdout, "No originals are kept aside there.\n");
    } else {
        Emit(stdout, "Restored " + std::to_string(restored) + " of " + std::to_string(ids.size()) +
                         " kept originals.\n");
    }
    co_return failed > 0 ? kExitImageFailed : kExitOk;
}

awaitable<int> Restore(Session& s) {
    if (s.invocation.kept) co_return co_await RestoreKept(s);
    Result<std::vector<UserPath>> paths = ResolvePaths(s.invocation.paths, s.workingDir);
    if (!paths) co_return Fail(s, paths.failure());
    WarnAboutNonImages(s, paths.value());
    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(s, api.failure());
    Result<std::vector<ImageInfo>> images = co_await ImagesUnder(api.value(), paths.value());
    if (!images) co_return Fail(s, images.failure());

    std::vector<ImageInfo> compressed;
    std::vector<std::string> ids;
    for (const ImageInfo& image : images.value()) {
        if (!image.compressedSize) continue;
        compressed.push_back(image);
        ids.push_back(image.id);
    }
    const bool json = s.mode == OutputMode::Json;
    std::size_t restored = 0;
    if (!ids.empty()) {
        if (Status st = co_await api->Restore(ids, s.invocation.moveEditsAside))
            co_return Fail(s, *st);
        Result<std::vector<ImageInfo>> after = co_await api->Images();
        if (!after) co_return Fail(s, after.failure());
        for (const ImageInfo& image : compressed) {
            bool still = false;
            for (const ImageInfo& a : after.value())
                still = still || (a.id == image.id && a.compressedSize);
            restored += !still;
            const std::string shown = DisplayPath(image.path, s.workingDir);
            if (json) {
                JsonLine({{"event", "done"},
                          {"id", image.id},
                          {"path", image.path},
                          {"status", still ? "failed" : "restored"},
                          {"originalSize", image.originalSize}});
            } else if (still) {
                Emit(stdout, "failed      " + shown +
                                 ": still compressed; the server's console log says why (a file "
                                 "changed since it was compressed stays unless "
                                 "--move-edits-aside moves it beside the original)\n");
            } else {
                Emit(stdout,
                     "restored    " + shown + "  " + Thousands(image.originalSize) + " bytes\n");
            }
        }
    }
    const std::size_t failed = compressed.size() - restored;
    if (json) {
        JsonLine({{"event", "summary"},
                  {"images", images->size()},
                  {"restored", restored},
                  {"failed", failed},
                  {"notCompressed", images->size() - compressed.size()}});
    } else if (compressed.empty()) {
        Emit(stdout, "Nothing to restore: none of the " + std::to_string(images->size()) +
                         " images there is compressed.\n");
        // An original whose picture was changed since is kept aside rather than put over it.
        Result<std::vector<KeptOriginal>> kept = co_await KeptUnder(s, api.value());
        if (kept && !kept->empty())
            Emit(stdout, std::to_string(kept->size()) +
                             " original(s) there are kept aside: vorlin list --kept shows them, "
                             "vorlin restore --kept puts them back.\n");
    } else {
        Emit(stdout, "Restored " + std::to_string(restored) + " of " +
                         std::to_string(compressed.size()) + " compressed images" +
                         (failed > 0 ? "; " + std::to_string(failed) + " failed.\n" : ".\n"));
    }
    co_return failed > 0 ? kExitImageFailed : kExitOk;
}

awaitable<int> List(Session& s) {
    if (s.invocation.kept) co_return co_await ListKept(s);
    std::optional<std::vector<UserPath>> paths;
    if (!s.invocation.paths.empty()) {
        Result<std::vector<UserPath>> resolved = ResolvePaths(s.invocation.paths, s.workingDir);
        if (!resolved) co_return Fail(s, resolved.failure());
        WarnAboutNonImages(s, resolved.value());
        paths = std::move(resolved.value());
    }
    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(s, api.failure());
    // (Two awaits rather than one in each branch of a conditional: g++ 12 miscompiles that.)
    Result<std::vector<ImageInfo>> images = UsageFailure("");
    if (paths) {
        images = co_await ImagesUnder(api.value(), *paths);
    } else {
        images = co_await api->Images();
    }
    if (!images) co_return Fail(s, images.failure());

    if (s.mode == OutputMode::Json) {
        for (const ImageInfo& image : images.value()) {
            json::object o{{"id", image.id},
                           {"path", image.path},
                           {"state", image.compressedSize ? "compressed" : "original"},
                           {"originalSize", image.originalSize}};
            if (image.compressedSize) o["compressedSize"] = *image.compressedSize;
            JsonLine(o);
        }
        co_return kExitOk;
    }
    if (images->empty()) {
        Warn("the server has no images registered. Name them: vorlin list PATH...");
        co_return kExitOk;
    }
    // Exact byte counts where a script may read them, readable ones on a terminal.
    const auto size = [&](std::int64_t n) {
        return s.mode == OutputMode::Terminal ? HumanBytes(n) : std::to_string(n);
    };
    Table table({"Size", "Compressed", "Saved", "Image"});
    for (const ImageInfo& image : images.value()) {
        const auto& c = image.compressedSize;
        table.Add({size(image.originalSize), c ? size(*c) : "-",
                   c ? SavedPercent(image.originalSize, *c) : "-",
                   DisplayPath(image.path, s.workingDir)});
    }
    Emit(stdout, table.Render());
    co_return kExitOk;
}

Status WriteOutputFile(const std::string& file, std::string_view bytes) {
    if (file == "-") {
        Emit(stdout, bytes);
        return std::nullopt;
    }
    const std::string temp = file + ".part";
    const int fd = util::OpenFd(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    bool ok = fd >= 0;
    int err = errno;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            err = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        if (platform::RenameResult renamed = platform::RenameReplacing(temp, file); renamed.err) {
            ok = false;
            err = renamed.errnum;
        }
    }
    if (!ok) {
        if (fd >= 0) ::unlink(temp.c_str());
        return UsageFailure("cannot write " + file + ": " + std::strerror(err) + ".");
    }
    return std::nullopt;
}

awaitable<int> Thumbnail(Session& s) {
    Result<std::vector<UserPath>> paths = ResolvePaths(s.invocation.paths, s.workingDir);
    if (!paths) co_return Fail(s, paths.failure());
    const UserPath& path = paths->front();
    if (path.folder || !HasImageExtension(path.absolute)) {
        co_return Fail(
            s, UsageFailure(path.typed + " is not an image file; thumbnail takes one .png, .jpg, "
                                         ".jpeg or .gif file."));
    }
    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(s, api.failure());
    Result<std::vector<ImageInfo>> images = co_await ImagesUnder(api.value(), paths.value());
    if (!images) co_return Fail(s, images.failure());
    Result<HttpAnswer> answer = co_await api->Thumbnail(images->front().id);
    if (!answer) co_return Fail(s, answer.failure());
    // The server answers with the original when it cannot make a thumbnail: a PNG that fits
    // the 400 x 400 box is the only thing written.
    const std::string& png = answer->body;
    const auto be32 = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    };
    if (png.size() < 24 || !png.starts_with(kPngSignature) || be32(16) > 400 || be32(20) > 400) {
        co_return Fail(s, {kExitImageFailed, "cannot make a thumbnail of " + path.typed +
                                                 ": the image does not decode."});
    }
    if (Status st = WriteOutputFile(s.invocation.outputFile, png)) co_return Fail(s, *st);
    if (s.invocation.outputFile != "-") {
        const std::string sizeText = std::to_string(be32(16)) + "x" + std::to_string(be32(20)) +
                                     ", " +
                                     HumanBytes(static_cast<std::int64_t>(answer->body.size()));
        if (s.mode == OutputMode::Json) {
            JsonLine({{"event", "thumbnail"},
                      {"path", images->front().path},
                      {"file", s.invocation.outputFile},
                      {"width", be32(16)},
                      {"height", be32(20)},
                      {"size", answer->body.size()}});
        } else {
            Emit(stdout, "Wrote " + s.invocation.outputFile + " (" + sizeText + ").\n");
        }
    }
    co_return kExitOk;
}

}  // namespace

namespace {

awaitable<int> RunOnce(Session& s) {
    switch (s.invocation.command) {
        case Command::Compress:
            co_return co_await Compress(s);
        case Command::Restore:
            co_return co_await Restore(s);
        case Command::List:
            co_return co_await List(s);
        case Command::Thumbnail:
            co_return co_await Thumbnail(s);
    }
    co_return kExitUsage;
}

}  // namespace

awaitable<int> RunCommand(Session& s) {
    for (;;) {
        s.failure.reset();
        const int status = co_await RunOnce(s);
        if (!s.failure) co_return status;
        // The joined server ended before anything was printed: the whole command again, on the
        // cache's next server. (Once results are printed, Compress goes on by itself.)
        bool ended = false;
        if (!s.begun) ended = co_await JoinedServerEnded(s);
        if (ended) {
            s.run.reset();
            s.reporter.reset();
            continue;
        }
        Warn(s.failure->message);
        co_return status;
    }
}

void Interrupt(Session& s) {
    if (s.run && s.reporter) {
        s.reporter->Interrupted(*s.run, s.child == nullptr);
    } else {
        Warn("interrupted before any image was compressed.");
    }
    if (s.child) s.child->Stop();
}

}  // namespace vorlin::cli
