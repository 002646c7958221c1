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

#include "cli/paths.hpp"
#include "cli/server_log.hpp"

namespace vorlin::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using asio::awaitable;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

void Warn(const std::string& sentence) {
    Emit(stderr, "vorlin: " + sentence + "\n");
}

int Fail(const Failure& f) {
    Warn(f.message);
    return f.status;
}

void JsonLine(const json::object& o) {
    Emit(stdout, json::serialize(o) + "\n");
}

// The server to talk to: the one named by --server, or our own, started now.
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
    Result<std::unique_ptr<ChildServer>> child = co_await ChildServer::Start(settings.value());
    if (!child) co_return child.failure();
    s.child = std::move(child.value());
    s.link = std::make_unique<ServerLink>(s.child->endpoint());
    co_return Api(*s.link);
}

// Says which typed files the scan will pass over.
void WarnAboutNonImages(const std::vector<UserPath>& paths) {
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
    if (!paths) co_return Fail(paths.failure());
    WarnAboutNonImages(paths.value());

    CompressOptions options;
    options.format = inv.format;
    if (!inv.outDir.empty()) {
        fs::path out = inv.outDir;
        if (out.is_relative()) out = fs::path(s.workingDir) / out;
        options.outputDir = out.lexically_normal().string();
        while (options.outputDir.size() > 1 && options.outputDir.back() == '/')
            options.outputDir.pop_back();
        std::error_code ec;
        fs::create_directories(options.outputDir, ec);
        if (ec || !fs::is_directory(options.outputDir)) {
            co_return Fail(UsageFailure(
                "cannot create the output folder " + inv.outDir + ": " +
                (ec ? ec.message() : std::string("a file of that name is in the way")) +
                ". Choose another with --out."));
        }
    }

    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(api.failure());
    Result<std::vector<ImageInfo>> images = co_await ImagesUnder(api.value(), paths.value());
    if (!images) co_return Fail(images.failure());

    std::vector<ImageInfo> queued;
    std::vector<ImageResult> skipped;
    for (const ImageInfo& image : images.value()) {
        if (image.compressedSize) {
            skipped.push_back({image, Outcome::Skipped, *image.compressedSize, {}, {}});
        } else {
            queued.push_back(image);
        }
    }
    std::vector<std::string> ids;
    for (const ImageInfo& image : queued) ids.push_back(image.id);

    s.reporter = MakeCompressReporter(s.mode, s.workingDir);
    s.run.emplace(std::move(queued), std::move(skipped), Clock::now());
    if (ids.empty()) {
        s.reporter->Begin(*s.run);
        s.reporter->End(*s.run);
        co_return kExitOk;
    }

    // The channel opens before the request, so that no event of it can be missed.
    Result<EventChannel> events = co_await api->link().OpenEvents();
    if (!events) co_return Fail(events.failure());
    if (Status st = co_await api->Compress(ids, options)) co_return Fail(*st);
    s.reporter->Begin(*s.run);

    auto executor = co_await asio::this_coro::executor;
    auto stop = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(executor);
    if (s.mode == OutputMode::Terminal)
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
        if (!message) co_return Fail(ChannelLost(s, message.failure()));
        std::optional<ServerEvent> event = ParseEvent(message.value());
        if (!event || !s.run->IsPending(event->id)) continue;
        if (causes && event->kind == EventKind::Failed && event->error != "COMPRESS_LARGER") {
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

awaitable<int> Restore(Session& s) {
    Result<std::vector<UserPath>> paths = ResolvePaths(s.invocation.paths, s.workingDir);
    if (!paths) co_return Fail(paths.failure());
    WarnAboutNonImages(paths.value());
    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(api.failure());
    Result<std::vector<ImageInfo>> images = co_await ImagesUnder(api.value(), paths.value());
    if (!images) co_return Fail(images.failure());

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
        if (Status st = co_await api->Restore(ids)) co_return Fail(*st);
        Result<std::vector<ImageInfo>> after = co_await api->Images();
        if (!after) co_return Fail(after.failure());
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
                                 ": still compressed; the server's console log says why\n");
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
    } else {
        Emit(stdout, "Restored " + std::to_string(restored) + " of " +
                         std::to_string(compressed.size()) + " compressed images" +
                         (failed > 0 ? "; " + std::to_string(failed) + " failed.\n" : ".\n"));
    }
    co_return failed > 0 ? kExitImageFailed : kExitOk;
}

awaitable<int> List(Session& s) {
    std::optional<std::vector<UserPath>> paths;
    if (!s.invocation.paths.empty()) {
        Result<std::vector<UserPath>> resolved = ResolvePaths(s.invocation.paths, s.workingDir);
        if (!resolved) co_return Fail(resolved.failure());
        WarnAboutNonImages(resolved.value());
        paths = std::move(resolved.value());
    }
    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(api.failure());
    // (Two awaits rather than one in each branch of a conditional: g++ 12 miscompiles that.)
    Result<std::vector<ImageInfo>> images = UsageFailure("");
    if (paths) {
        images = co_await ImagesUnder(api.value(), *paths);
    } else {
        images = co_await api->Images();
    }
    if (!images) co_return Fail(images.failure());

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
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
    if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (fd >= 0) ::unlink(temp.c_str());
        return UsageFailure("cannot write " + file + ": " + std::strerror(err) + ".");
    }
    return std::nullopt;
}

awaitable<int> Thumbnail(Session& s) {
    Result<std::vector<UserPath>> paths = ResolvePaths(s.invocation.paths, s.workingDir);
    if (!paths) co_return Fail(paths.failure());
    const UserPath& path = paths->front();
    if (path.folder || !HasImageExtension(path.absolute)) {
        co_return Fail(UsageFailure(path.typed +
                                    " is not an image file; thumbnail takes one .png, .jpg, "
                                    ".jpeg or .gif file."));
    }
    Result<Api> api = co_await Connect(s);
    if (!api) co_return Fail(api.failure());
    Result<std::vector<ImageInfo>> images = co_await ImagesUnder(api.value(), paths.value());
    if (!images) co_return Fail(images.failure());
    Result<HttpAnswer> answer = co_await api->Thumbnail(images->front().id);
    if (!answer) co_return Fail(answer.failure());
    // The server answers with the original when it cannot make a thumbnail: a PNG that fits
    // the 400 x 400 box is the only thing written.
    const std::string& png = answer->body;
    const auto be32 = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    };
    if (png.size() < 24 || !png.starts_with(kPngSignature) || be32(16) > 400 || be32(20) > 400) {
        co_return Fail({kExitImageFailed, "cannot make a thumbnail of " + path.typed +
                                              ": the image does not decode."});
    }
    if (Status st = WriteOutputFile(s.invocation.outputFile, png)) co_return Fail(*st);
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

awaitable<int> RunCommand(Session& s) {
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

void Interrupt(Session& s) {
    if (s.run && s.reporter) {
        s.reporter->Interrupted(*s.run, s.child == nullptr);
    } else {
        Warn("interrupted before any image was compressed.");
    }
    if (s.child) s.child->Stop();
}

}  // namespace vorlin::cli
