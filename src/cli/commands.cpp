#include "cli/commands.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/cache_server.hpp"
#include "cli/page.hpp"
#include "cli/paths.hpp"
#include "cli/server_log.hpp"
#include "vorlin/protocol/image_format.hpp"
#include "vorlin/protocol/wire.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/browser.hpp"

namespace vorlin::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using asio::awaitable;

// How many times one command goes on with another server after the one it joined has ended.
constexpr int kMaxMoves = 5;

void Warn(const std::string& sentence) {
    Emit(stderr, "vorlin: " + sentence + "\n");
}

// Keeps why the command failed; RunCommand says it (or goes on with another server). Returns
// the exit status it leads to.
int Fail(Session& s, Error err, int status = kExitUsage) {
    s.failure = std::move(err);
    return status;
}

void JsonLine(const json::object& o) {
    Emit(stdout, json::serialize(o) + "\n");
}

// The server to talk to: the one named by --server, else the cache's: the server already running
// on it (another run's), else our own, started now (serving the page for `page`).
awaitable<Result<Api>> Connect(Session& s, bool page = false) {
    if (!s.invocation.serverUrl.empty()) {
        Result<ServerEndpoint> ep = ParseServerUrl(s.invocation.serverUrl);
        if (ep.err) co_return Failed{ep.err};
        if (const char* token = std::getenv("VORLIN_TOKEN")) ep.value.token = token;
        s.link = std::make_unique<ServerLink>(ep.value);
        Api api(*s.link);
        if (Error err = co_await api.Info(std::chrono::seconds(10))) {
            co_return UsageFailure(err.Text() +
                                   " Is it running? Start one with scripts/run, or leave out "
                                   "--server (and VORLIN_URL) to let vorlin start its own.");
        }
        co_return Result<Api>{api, {}};
    }
    Result<ChildServerSettings> settings = LocateChildServer(s.selfExe, s.invocation.binDir);
    if (settings.err) co_return Failed{settings.err};
    // The server's own switch for the page (cfg's vorlin_ui).
    if (page) settings.value.extraEnvironment.push_back("vorlin_ui=1");
    Result<CacheServer> server = co_await ServeCache(settings.value);
    if (server.err) co_return Failed{server.err};
    s.cacheDir = settings.value.cacheDir;
    s.child = std::move(server.value.child);
    s.joinedPid = s.child ? 0 : server.value.pid;
    if (s.joinedPid != 0) {
        Warn("using the server already running on this cache (pid " + std::to_string(s.joinedPid) +
             ").");
    }
    s.link = std::make_unique<ServerLink>(server.value.endpoint);
    co_return Result<Api>{Api(*s.link), {}};
}

// Whether the joined server has ended, so that the command can go on with another: a failure
// then is no failure of the images (our own server's end stays a failure, as before).
awaitable<bool> JoinedServerEnded(Session& s) {
    if (s.joinedPid == 0 || s.moves >= kMaxMoves) co_return false;
    // Still the owner and answering: the failure is the command's own. Otherwise the server is
    // ending (its lock goes with its process, and the owner file with it).
    const bool gone = co_await OwnerGone(s.cacheDir, s.joinedPid, std::chrono::milliseconds(0));
    if (!gone) {
        const Error unanswered = co_await Api(*s.link).Info(std::chrono::seconds(2));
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
        if (!p.folder && !util::IsImageFileName(p.absolute))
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

// Registers the paths and returns the images under them; none is a failure. With `queue`, the
// server is asked to queue those that are not compressed too; `*queued` tells whether it did.
awaitable<Result<std::vector<ImageInfo>>> ImagesUnder(Api& api, const std::vector<UserPath>& paths,
                                                      const CompressOptions* queue = nullptr,
                                                      bool* queued = nullptr) {
    // One answer lists what is under the paths; a server that does not offer that is asked for
    // its whole listing.
    Result<std::optional<Api::Listing>> under =
        co_await api.IncludeListing(Absolutes(paths), queue);
    if (under.err) co_return Failed{under.err};
    std::vector<ImageInfo> selected;
    if (under.value) {
        selected = std::move(under.value->images);
        if (queued) *queued = under.value->queued;
    } else {
        Result<std::vector<ImageInfo>> all = co_await api.Images();
        if (all.err) co_return Failed{all.err};
        selected = SelectUnder(all.value, paths);
    }
    if (selected.empty()) {
        co_return UsageFailure("no images (.png, .jpg, .jpeg or .gif files) found in " +
                               Typed(paths) + ".");
    }
    co_return Result<std::vector<ImageInfo>>{std::move(selected), {}};
}

// The event groups of a run that compresses: known results told apart from new ones, a run of
// them in one message (a server without that group sends them one by one).
std::string KnownResultGroups() {
    return std::string(protocol::event::kUnchangedEvents) + "," +
           std::string(protocol::event::kKnownEvents);
}

// When the event channel breaks, our own server's end is the likelier story.
Error ChannelLost(Session& s, Error err) {
    if (!s.child) return err;
    return err.WithText(err.Text() + " vorlin-server may have ended; its log is " +
                        s.child->logPath() + ".");
}

// On the server s.link names: registers the paths and queues the run's images (the first time
// every image under them that is not compressed yet; after a move what is left of the run), and
// returns the event channel that reports them.
awaitable<Result<EventChannel>> Queue(Session& s, const std::vector<UserPath>& paths,
                                      const CompressOptions& options) {
    Api api(*s.link);
    // Opened before the listing, so that an image that another client of a shared server
    // compresses after the listing is seen finishing, and before the request, so that no event
    // of ours can be missed. Known results are told apart from new ones, and come a run at a
    // time.
    Result<EventChannel> events = co_await s.link->OpenEvents(KnownResultGroups());
    if (events.err) co_return Failed{events.err};
    // The first time, the include queues what it lists as not compressed, so that the server
    // checks and compresses while we read the listing; after a move, the rest of the run is
    // queued below.
    const auto start = Clock::now();
    bool queuedByInclude = false;
    Result<std::vector<ImageInfo>> images =
        co_await ImagesUnder(api, paths, s.run ? nullptr : &options, &queuedByInclude);
    if (images.err) co_return Failed{images.err};

    std::vector<std::string> ids;
    if (!s.run) {
        std::vector<ImageInfo> queued;
        std::vector<ImageResult> skipped;
        for (ImageInfo& image : images.value) {
            if (image.compressedSize) {
                skipped.push_back({image, Outcome::Skipped, *image.compressedSize, {}, {}, {}});
            } else {
                ids.push_back(image.id);
                queued.push_back(std::move(image));
            }
        }
        // Asked for first (by a server that did not queue them with the include): the run of a
        // large library is made while the server starts on it (its events wait in the channel
        // until the run reads them).
        Error err = ids.empty() || queuedByInclude ? Error{} : co_await api.Compress(ids, options);
        s.run.emplace(std::move(queued), std::move(skipped), start);
        if (err) co_return Failed{err};
        co_return std::move(events);
    } else {
        CompressionRun::Moved moved = s.run->MoveTo(images.value);
        for (const ImageResult& r : moved.finished) s.reporter->Finished(*s.run, r);
        ids = std::move(moved.ids);
    }
    if (!ids.empty()) {
        if (Error err = co_await api.Compress(ids, options)) co_return Failed{err};
    }
    co_return std::move(events);
}

// After the joined server has ended: the rest of the run on the cache's next server (our own,
// or that of another run that was quicker to start one).
awaitable<Result<EventChannel>> MoveOn(Session& s, const std::vector<UserPath>& paths,
                                       const CompressOptions& options) {
    for (;;) {
        Result<Api> api = co_await Connect(s);
        if (api.err) co_return Failed{api.err};
        Result<EventChannel> events = co_await Queue(s, paths, options);
        if (!events.err) co_return std::move(events);
        // (co_await outside || and &&: g++ 12 mishandles it there.)
        const bool ended = co_await JoinedServerEnded(s);
        if (!ended) co_return std::move(events);
    }
}

// Failure events on a server that other runs may share: two runs that both asked for an image
// compress it once, and the second attempt, refused as compressed already, may report before the
// first one's success. The listing says how each image stands; a compressed one counts as such.
// One listing serves every failure that came while more events were waiting (a run whose every
// picture fails at once asked for a listing of the whole registry per picture).
// False when no listing came.
awaitable<bool> CheckFailures(Session& s, std::vector<ServerEvent>& events) {
    Result<std::vector<ImageInfo>> now = co_await Api(*s.link).Images();
    if (now.err) co_return false;
    std::unordered_map<std::string_view, std::int64_t> compressed;
    for (const ImageInfo& image : now.value)
        if (image.compressedSize) compressed.emplace(image.id, *image.compressedSize);
    for (ServerEvent& event : events) {
        auto it = compressed.find(event.id);
        if (it == compressed.end()) continue;
        event.kind = EventKind::Success;
        event.compressedSize = it->second;
        event.error.clear();
    }
    co_return true;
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

// --out as a whole path, the folder created when missing; empty without --out.
Result<std::string> OutputFolder(const Session& s) {
    const Invocation& inv = s.invocation;
    if (inv.outDir.empty()) return {};
    fs::path out = inv.outDir;
    if (out.is_relative()) out = fs::path(s.workingDir) / out;
    std::string folder = out.lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
        return UsageFailure("cannot create the output folder " + inv.outDir + ": " +
                            (ec ? ec.message() : std::string("a file of that name is in the way")) +
                            ". Choose another with --out.");
    }
    return {std::move(folder), {}};
}

// The compression option the typed command asks for (what a command does not take stays unset),
// the output folder created when missing.
Result<CompressOptions> OptionsOf(const Session& s) {
    const Invocation& inv = s.invocation;
    CompressOptions options;
    options.format = inv.format;
    options.keepDates = inv.keepDates;
    options.measure = inv.measure;
    options.force = inv.force;
    options.distance = inv.distance;
    Result<std::string> outputDir = OutputFolder(s);
    if (outputDir.err) return {{}, outputDir.err};
    options.outputDir = std::move(outputDir.value);
    return {std::move(options), {}};
}

// Whether CheckFailures must look at the event before it is applied.
bool NeedsCheck(const ServerEvent& event) {
    return event.kind == EventKind::Failed && event.error == protocol::error::kCompressFailed;
}

// Applies a compression event of the run and reports what it changed (after CheckFailures, when
// it needs that). `causes`: the log of our own server. Not a coroutine: a run of known results
// brings hundreds of thousands of events, nearly all of them applied at once.
void Apply(Session& s, ServerEvent& event, std::optional<FailureCauses>& causes) {
    if (causes && event.kind == EventKind::Failed &&
        event.error != protocol::error::kCompressLarger) {
        if (s.child) s.child->CatchUpLog();  // its log line came before the event
        if (const ImageInfo* image = s.run->Find(event.id)) event.cause = causes->For(image->path);
    }
    const ImageInfo* working = nullptr;
    std::optional<ImageResult> result = s.run->Apply(event, &working);
    // Pending and started: working now (a known result also finished at once).
    if (working) s.reporter->Started(*s.run, *working);
    if (result) s.reporter->Finished(*s.run, *result);
}

// Applies the held failures as they stand.
void ApplyHeld(Session& s, std::vector<ServerEvent>& unchecked,
               std::optional<FailureCauses>& causes) {
    for (ServerEvent& event : unchecked) Apply(s, event, causes);
    unchecked.clear();
}

// Applies the run's events that `message` brings (none for any other); a failure that needs a
// look (NeedsCheck) is held in `unchecked` for CheckAndApply, which the caller runs before it
// waits for the next message.
void ApplyOrHold(Session& s, const std::string& message, std::vector<ServerEvent>& unchecked,
                 std::optional<FailureCauses>& causes) {
    for (ServerEvent& event : ParseEvents(message)) {
        // Apply passes over the others by itself.
        if (event.kind == EventKind::Failed && !s.run->IsPending(event.id)) continue;
        if (NeedsCheck(event)) {
            unchecked.push_back(std::move(event));
            continue;
        }
        Apply(s, event, causes);
    }
}

// Looks into the held failures with one listing and applies them. When no listing comes because
// the joined server is ending, they stay held and false is returned: the next read fails, and
// the next server's listing tells how their images stand (see MoveOn).
awaitable<bool> CheckAndApply(Session& s, std::vector<ServerEvent>& unchecked,
                              std::optional<FailureCauses>& causes) {
    if (unchecked.empty()) co_return true;
    const bool listed = co_await CheckFailures(s, unchecked);
    if (!listed && s.joinedPid != 0) {
        const bool ending = co_await OwnerGone(s.cacheDir, s.joinedPid, std::chrono::seconds(2));
        if (ending) co_return false;
    }
    ApplyHeld(s, unchecked, causes);
    co_return true;
}

// Before a run's next message is read: when none waits, the held failures are looked into (true
// when they were applied, so the caller looks at the run again first) and the output is flushed.
awaitable<bool> BeforeNextMessage(Session& s, const EventChannel& events,
                                  std::vector<ServerEvent>& unchecked,
                                  std::optional<FailureCauses>& causes) {
    if (events.Ready()) co_return false;
    if (!unchecked.empty()) {
        const bool applied = co_await CheckAndApply(s, unchecked, causes);
        if (applied) co_return true;
    }
    FlushOutput();
    co_return false;
}

// The ticker of a terminal's status line, stopped when it goes out of scope.
struct TickerRun {
    std::shared_ptr<bool> stop = std::make_shared<bool>(false);
    std::shared_ptr<asio::steady_timer> timer;
    ~TickerRun() {
        *stop = true;
        if (timer) timer->cancel();
    }
};

awaitable<int> Compress(Session& s) {
    const Invocation& inv = s.invocation;
    Result<std::vector<UserPath>> paths = ResolvePaths(inv.paths, s.workingDir);
    if (paths.err) co_return Fail(s, paths.err);
    WarnAboutNonImages(s, paths.value);

    Result<CompressOptions> options = OptionsOf(s);
    if (options.err) co_return Fail(s, options.err);

    Result<Api> api = co_await Connect(s);
    if (api.err) co_return Fail(s, api.err);
    s.reporter = MakeCompressReporter(s.mode, s.workingDir,
                                      s.invocation.measure || s.invocation.distance.has_value());
    Result<EventChannel> events = co_await Queue(s, paths.value, options.value);
    if (events.err) co_return Fail(s, events.err);
    s.reporter->Begin(*s.run);
    s.begun = true;

    auto executor = co_await asio::this_coro::executor;
    TickerRun ticker;
    ticker.timer = std::make_shared<asio::steady_timer>(executor);
    if (s.mode == OutputMode::Terminal && !s.run->finished())
        asio::co_spawn(executor, Ticker(s, ticker.stop, ticker.timer), asio::detached);

    // A server we started logs why an image failed; another server's log is not ours to read.
    std::optional<FailureCauses> causes;
    if (s.child) causes.emplace(s.child->logPath());
    std::vector<ServerEvent> unchecked;
    while (!s.run->finished()) {
        const bool applied = co_await BeforeNextMessage(s, events.value, unchecked, causes);
        if (applied) continue;
        Result<std::string> message = co_await events.value.Next();
        if (message.err) {
            const bool ended = co_await JoinedServerEnded(s);
            if (!ended) {
                ApplyHeld(s, unchecked, causes);
                co_return Fail(s, ChannelLost(s, message.err));
            }
            // Their images are still pending: the next server's listing decides them.
            unchecked.clear();
            events = co_await MoveOn(s, paths.value, options.value);
            if (events.err) co_return Fail(s, events.err);
            continue;
        }
        ApplyOrHold(s, message.value, unchecked, causes);
    }
    s.reporter->End(*s.run);
    co_return Tally(s.run->results()).count(Outcome::Failed) > 0 ? kExitImageFailed : kExitOk;
}

// The kept originals under the typed paths (all without one). The paths need not exist: a kept
// original may be all that is left of a folder.
awaitable<Result<std::vector<KeptOriginal>>> KeptUnder(Session& s, Api& api) {
    Result<std::vector<KeptOriginal>> kept = co_await api.Kept();
    if (kept.err || s.invocation.paths.empty()) co_return kept;
    std::vector<KeptOriginal> selected;
    for (const KeptOriginal& k : kept.value) {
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
    co_return Result<std::vector<KeptOriginal>>{std::move(selected), {}};
}

awaitable<int> ListKept(Session& s) {
    Result<Api> api = co_await Connect(s);
    if (api.err) co_return Fail(s, api.err);
    Result<std::vector<KeptOriginal>> kept = co_await KeptUnder(s, api.value);
    if (kept.err) co_return Fail(s, kept.err);
    if (s.mode == OutputMode::Json) {
        for (const KeptOriginal& k : kept.value)
            JsonLine({{"id", k.id}, {"path", k.path}, {"size", k.size}});
        co_return kExitOk;
    }
    if (kept.value.empty()) {
        Emit(stdout, "No originals are kept aside.\n");
        co_return kExitOk;
    }
    Table table({"Size", "Original"});
    for (const KeptOriginal& k : kept.value)
        table.Add({s.mode == OutputMode::Terminal ? HumanBytes(k.size) : std::to_string(k.size),
                   DisplayPath(k.path, s.workingDir)});
    Emit(stdout, table.Render());
    Emit(stdout, "vorlin restore --kept [PATH...] puts them back.\n");
    co_return kExitOk;
}

awaitable<int> RestoreKept(Session& s) {
    Result<Api> api = co_await Connect(s);
    if (api.err) co_return Fail(s, api.err);
    Result<std::vector<KeptOriginal>> kept = co_await KeptUnder(s, api.value);
    if (kept.err) co_return Fail(s, kept.err);
    std::vector<std::string> ids;
    for (const KeptOriginal& k : kept.value) ids.push_back(k.id);
    std::size_t restored = 0;
    if (!ids.empty()) {
        Result<std::vector<KeptRestored>> done = co_await api.value.RestoreKept(ids);
        if (done.err) co_return Fail(s, done.err);
        for (const KeptRestored& r : done.value) {
            std::string original;
            for (const KeptOriginal& k : kept.value)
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
    if (paths.err) co_return Fail(s, paths.err);
    WarnAboutNonImages(s, paths.value);
    Result<Api> api = co_await Connect(s);
    if (api.err) co_return Fail(s, api.err);
    Result<std::vector<ImageInfo>> images = co_await ImagesUnder(api.value, paths.value);
    if (images.err) co_return Fail(s, images.err);

    std::vector<ImageInfo> compressed;
    std::vector<std::string> ids;
    for (const ImageInfo& image : images.value) {
        if (!image.compressedSize) continue;
        compressed.push_back(image);
        ids.push_back(image.id);
    }
    const bool json = s.mode == OutputMode::Json;
    std::size_t restored = 0;
    if (!ids.empty()) {
        if (Error err = co_await api.value.Restore(ids, s.invocation.moveEditsAside))
            co_return Fail(s, err);
        Result<std::vector<ImageInfo>> after = co_await api.value.Images();
        if (after.err) co_return Fail(s, after.err);
        for (const ImageInfo& image : compressed) {
            bool still = false;
            for (const ImageInfo& a : after.value)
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
                  {"images", images.value.size()},
                  {"restored", restored},
                  {"failed", failed},
                  {"notCompressed", images.value.size() - compressed.size()}});
    } else if (compressed.empty()) {
        Emit(stdout, "Nothing to restore: none of the " + std::to_string(images.value.size()) +
                         " images there is compressed.\n");
        // An original whose picture was changed since is kept aside rather than put over it.
        Result<std::vector<KeptOriginal>> kept = co_await KeptUnder(s, api.value);
        if (!kept.err && !kept.value.empty())
            Emit(stdout, std::to_string(kept.value.size()) +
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
        if (resolved.err) co_return Fail(s, resolved.err);
        WarnAboutNonImages(s, resolved.value);
        paths = std::move(resolved.value);
    }
    Result<Api> api = co_await Connect(s);
    if (api.err) co_return Fail(s, api.err);
    // (Two awaits rather than one in each branch of a conditional: g++ 12 miscompiles that.)
    Result<std::vector<ImageInfo>> images;
    if (paths) {
        images = co_await ImagesUnder(api.value, *paths);
    } else {
        images = co_await api.value.Images();
    }
    if (images.err) co_return Fail(s, images.err);

    if (s.mode == OutputMode::Json) {
        for (const ImageInfo& image : images.value) {
            json::object o{{"id", image.id},
                           {"path", image.path},
                           {"state", image.compressedSize ? "compressed" : "original"},
                           {"originalSize", image.originalSize}};
            if (image.compressedSize) o["compressedSize"] = *image.compressedSize;
            JsonLine(o);
        }
        co_return kExitOk;
    }
    if (images.value.empty()) {
        Warn("the server has no images registered. Name them: vorlin list PATH...");
        co_return kExitOk;
    }
    // Exact byte counts where a script may read them, readable ones on a terminal.
    const auto size = [&](std::int64_t n) {
        return s.mode == OutputMode::Terminal ? HumanBytes(n) : std::to_string(n);
    };
    Table table({"Size", "Compressed", "Saved", "Image"});
    for (const ImageInfo& image : images.value) {
        const auto& c = image.compressedSize;
        table.Add({size(image.originalSize), c ? size(*c) : "-",
                   c ? SavedPercent(image.originalSize, *c) : "-",
                   DisplayPath(image.path, s.workingDir)});
    }
    Emit(stdout, table.Render());
    co_return kExitOk;
}

// The system's reason at the end of a file error's text ("open /a/.vorlin-tmp-1: Permission
// denied"): the sentence names the user's file, not the temporary one beside it.
std::string WhyNotWritten(const Error& err) {
    const std::string& text = err.Text();
    const std::size_t colon = text.rfind(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

Error WriteOutputFile(const std::string& file, std::string_view bytes) {
    if (file == "-") {
        Emit(stdout, bytes);
        return {};
    }
    // Whole or not at all: a thumbnail is small, and a user's file is not worth a flush.
    if (Error err = util::WriteFileAtomic(file, bytes, false))
        return UsageFailure("cannot write " + file + ": " + WhyNotWritten(err) + ".");
    return {};
}

awaitable<int> Thumbnail(Session& s) {
    Result<std::vector<UserPath>> paths = ResolvePaths(s.invocation.paths, s.workingDir);
    if (paths.err) co_return Fail(s, paths.err);
    const UserPath& path = paths.value.front();
    if (path.folder || !util::IsImageFileName(path.absolute)) {
        co_return Fail(
            s, UsageFailure(path.typed + " is not an image file; thumbnail takes one .png, .jpg, "
                                         ".jpeg or .gif file."));
    }
    Result<Api> api = co_await Connect(s);
    if (api.err) co_return Fail(s, api.err);
    Result<std::vector<ImageInfo>> images = co_await ImagesUnder(api.value, paths.value);
    if (images.err) co_return Fail(s, images.err);
    Result<HttpAnswer> answer = co_await api.value.Thumbnail(images.value.front().id);
    if (answer.err) co_return Fail(s, answer.err);
    // The server answers with the original when it cannot make a thumbnail: a PNG that fits
    // the 400 x 400 box is the only thing written.
    const std::string& png = answer.value.body;
    const std::optional<protocol::PngSize> size = protocol::ReadPngSize(png);
    if (!size || size->width > 400 || size->height > 400) {
        co_return Fail(s,
                       Error::New(ErrorKind::kCorrupt, "cannot make a thumbnail of " + path.typed +
                                                           ": the image does not decode."),
                       kExitImageFailed);
    }
    if (Error err = WriteOutputFile(s.invocation.outputFile, png)) co_return Fail(s, err);
    if (s.invocation.outputFile != "-") {
        const std::string sizeText = std::to_string(size->width) + "x" +
                                     std::to_string(size->height) + ", " +
                                     HumanBytes(static_cast<std::int64_t>(png.size()));
        if (s.mode == OutputMode::Json) {
            JsonLine({{"event", "thumbnail"},
                      {"path", images.value.front().path},
                      {"file", s.invocation.outputFile},
                      {"width", size->width},
                      {"height", size->height},
                      {"size", png.size()}});
        } else {
            Emit(stdout, "Wrote " + s.invocation.outputFile + " (" + sizeText + ").\n");
        }
    }
    co_return kExitOk;
}

// Whether the server s.link names serves the page (its start answers 200); why not otherwise.
awaitable<Error> PageServed(Session& s) {
    const std::string root(protocol::route::kPageRoot);
    Result<HttpAnswer> answer = co_await s.link->Request(beast::http::verb::get, root, {}, 10s);
    if (answer.err) co_return answer.err;
    if (answer.value.status == 200) co_return Error{};
    const std::string start = " Start it with vorlin_ui=1 and an access token (vorlin_token), or ";
    if (s.joinedPid != 0) {
        co_return UsageFailure(
            "the server already running on this cache (pid " + std::to_string(s.joinedPid) +
            ") does not serve the page (GET " + root + " answered " +
            std::to_string(answer.value.status) + ")." + start +
            "let it end and run vorlin ui again, or set XDG_CACHE_HOME to use another cache.");
    }
    co_return UsageFailure("the server at " + s.link->endpoint().url +
                           " does not serve the page (GET " + root + " answered " +
                           std::to_string(answer.value.status) + ")." + start +
                           "leave out --server (and VORLIN_URL) to let vorlin start its own.");
}

awaitable<int> Ui(Session& s) {
    const Invocation& inv = s.invocation;
    std::vector<UserPath> paths;
    if (!inv.paths.empty()) {
        Result<std::vector<UserPath>> resolved = ResolvePaths(inv.paths, s.workingDir);
        if (resolved.err) co_return Fail(s, resolved.err);
        WarnAboutNonImages(s, resolved.value);
        paths = std::move(resolved.value);
    }
    Result<CompressOptions> options = OptionsOf(s);
    if (options.err) co_return Fail(s, options.err);
    const PageDefaults defaults{std::move(options.value.outputDir), options.value.format,
                                options.value.keepDates};

    Result<Api> api = co_await Connect(s, true);
    if (api.err) co_return Fail(s, api.err);
    if (Error err = co_await PageServed(s)) co_return Fail(s, err);
    if (!paths.empty()) {
        if (Error err = co_await api.value.Include(Absolutes(paths))) co_return Fail(s, err);
    }
    // The channel tells when the server goes; opened before the address is out, so that a
    // server that cannot be followed fails the command before a browser shows its page.
    Result<EventChannel> events = co_await s.link->OpenEvents();
    if (events.err) co_return Fail(s, events.err);

    const ServerEndpoint& server = s.link->endpoint();
    const std::string address = PageAddress(server.url, server.token, defaults);
    Emit(stdout, "Open " + address + "\n");
    s.begun = true;  // a page is out: this run stays with its server
    if (!inv.noOpen) {
        if (Error err = platform::OpenInBrowser(address))
            Warn("cannot start a browser (" + err.Text() + "); open the address above yourself.");
    }

    // Until Ctrl-C (which ends the wait from outside) or the server's end.
    for (;;) {
        Result<std::string> message = co_await events.value.Next();
        if (message.err) break;
    }
    if (s.child) {
        s.child->CatchUpLog();
        co_return Fail(
            s, UsageFailure("vorlin-server has ended; its log is " + s.child->logPath() + "."));
    }
    co_return Fail(s, UsageFailure("the server at " + server.url + " has ended."));
}

awaitable<int> Watch(Session& s) {
    const Invocation& inv = s.invocation;
    Result<std::vector<UserPath>> paths = ResolvePaths(inv.paths, s.workingDir);
    if (paths.err) co_return Fail(s, paths.err);
    for (const UserPath& p : paths.value) {
        if (!p.folder)
            co_return Fail(s,
                           UsageFailure(p.typed + " is not a folder; watch takes folders (vorlin "
                                                  "compress takes single files)."));
    }
    Result<CompressOptions> options = OptionsOf(s);
    if (options.err) co_return Fail(s, options.err);

    Result<Api> api = co_await Connect(s);
    if (api.err) co_return Fail(s, api.err);
    // Opened before the watch starts, so that none of the images it queues goes unseen; known
    // results in an output folder are told apart from new ones, as compress tells them.
    const std::string groups =
        std::string(protocol::event::kWatchEvents) + "," + KnownResultGroups();
    Result<EventChannel> events = co_await s.link->OpenEvents(groups);
    if (events.err) co_return Fail(s, events.err);
    s.reporter = MakeWatchReporter(s.mode, s.workingDir);
    s.run.emplace(std::vector<ImageInfo>{}, std::vector<ImageResult>{}, Clock::now());
    Result<std::vector<WatchInfo>> watches =
        co_await api.value.Watch(Absolutes(paths.value), options.value);
    if (watches.err) co_return Fail(s, watches.err);
    for (const WatchInfo& w : watches.value) s.watches.push_back(w.id);
    s.begun = true;
    if (s.mode == OutputMode::Json) {
        for (const WatchInfo& w : watches.value)
            JsonLine({{"event", "watching"}, {"id", w.id}, {"path", w.path}});
    } else {
        Emit(stderr, "vorlin: watching " + Typed(paths.value) + "; Ctrl-C stops.\n");
    }
    s.reporter->Begin(*s.run);

    auto executor = co_await asio::this_coro::executor;
    TickerRun ticker;
    ticker.timer = std::make_shared<asio::steady_timer>(executor);
    if (s.mode == OutputMode::Terminal)
        asio::co_spawn(executor, Ticker(s, ticker.stop, ticker.timer), asio::detached);

    std::optional<FailureCauses> causes;
    if (s.child) causes.emplace(s.child->logPath());
    // Until Ctrl-C (which ends the wait from outside), the server's end, or the end of every
    // watch this run started.
    std::vector<ServerEvent> unchecked;
    while (!s.watches.empty()) {
        const bool applied = co_await BeforeNextMessage(s, events.value, unchecked, causes);
        if (applied) continue;
        Result<std::string> message = co_await events.value.Next();
        if (message.err) {
            ApplyHeld(s, unchecked, causes);
            co_return Fail(s, ChannelLost(s, message.err));
        }
        if (std::optional<WatchEvent> w = ParseWatchEvent(message.value)) {
            const bool ours =
                std::find(s.watches.begin(), s.watches.end(), w->watch) != s.watches.end();
            if (!ours) continue;
            if (w->kind == WatchEvent::Kind::Queued) {
                s.run->Add(w->images);
            } else {
                std::erase(s.watches, w->watch);
                Warn("stopped watching " + DisplayPath(w->path, s.workingDir) + ": " + w->error +
                     ".");
            }
            continue;
        }
        ApplyOrHold(s, message.value, unchecked, causes);
    }
    s.reporter->Interrupted(*s.run, false);
    co_return Fail(s, UsageFailure("no folder is watched any more."));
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
        case Command::Ui:
            co_return co_await Ui(s);
        case Command::Watch:
            co_return co_await Watch(s);
    }
    co_return kExitUsage;
}

}  // namespace

awaitable<int> RunCommand(Session& s) {
    for (;;) {
        s.failure = {};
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
        Warn(s.failure.Text());
        co_return status;
    }
}

void Interrupt(Session& s) {
    // A server that is not ours goes on: it stops watching for a run that has ended.
    if (!s.child && s.link && !s.watches.empty()) {
        asio::io_context io;
        asio::co_spawn(
            io,
            [](Session& session) -> awaitable<void> {
                static_cast<void>(co_await Api(*session.link).StopWatching(session.watches));
            }(s),
            asio::detached);
        io.run_for(std::chrono::seconds(5));
    }
    if (s.run && s.reporter) {
        s.reporter->Interrupted(*s.run, s.child == nullptr);
    } else if (s.invocation.command != Command::Ui) {
        // The page's run ends with Ctrl-C as a matter of course: nothing to say.
        Warn("interrupted before any image was compressed.");
    }
    if (s.child) s.child->Stop();
}

}  // namespace vorlin::cli
