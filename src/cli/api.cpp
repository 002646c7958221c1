#include "cli/api.hpp"

#include <boost/json.hpp>

#include "vorlin/protocol/wire.hpp"

namespace vorlin::cli {
namespace {

namespace json = boost::json;
namespace http = beast::http;
namespace event = protocol::event;
namespace key = protocol::key;
namespace route = protocol::route;

std::optional<std::int64_t> Integer(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

std::optional<double> Number(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

std::optional<std::string> Text(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<json::value> Parse(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

json::array Strings(const std::vector<std::string>& items) {
    json::array a;
    for (const auto& s : items) a.emplace_back(s);
    return a;
}

// An image ID (or path) as one path segment.
std::string Segment(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

namespace {

// The "files" of a listing.
std::optional<std::vector<ImageInfo>> Files(const json::object& listing) {
    const json::value* files = listing.if_contains(key::kFiles);
    if (files == nullptr || !files->is_array()) return std::nullopt;
    std::vector<ImageInfo> images;
    images.reserve(files->get_array().size());
    for (const json::value& f : files->get_array()) {
        if (!f.is_object()) return std::nullopt;
        const json::object& o = f.get_object();
        auto id = Text(o, key::kId);
        auto path = Text(o, key::kPath);
        auto size = Integer(o, key::kOriginalSize);
        if (!id || !path || !size) return std::nullopt;
        images.push_back(
            {std::move(*id), std::move(*path), *size, Integer(o, key::kCompressedSize)});
    }
    return images;
}

// A listing of a large library runs to megabytes: its strings are parsed into large blocks that
// go together, not allocated and freed one by one.
template <typename Take>
auto WithListing(std::string_view body, Take take) -> decltype(take(json::object())) {
    json::monotonic_resource resource;
    boost::system::error_code ec;
    const json::value parsed = json::parse(body, ec, &resource);
    if (ec || !parsed.is_object()) return std::nullopt;
    return take(parsed.get_object());
}

// The compression event of one message {"kind","payload"}.
std::optional<ServerEvent> EventOf(const json::object& o) {
    auto kind = Text(o, key::kKind);
    const json::value* payload = o.if_contains(key::kPayload);
    if (!kind || payload == nullptr || !payload->is_object()) return std::nullopt;
    const json::object& p = payload->get_object();
    auto id = Text(p, key::kId);
    if (!id) return std::nullopt;
    ServerEvent event;
    event.id = std::move(*id);
    if (*kind == event::kCompressStart) {
        event.kind = EventKind::Start;
    } else if (*kind == event::kCompressSuccess) {
        auto size = Integer(p, key::kEventCompressedSize);
        if (!size) return std::nullopt;
        event.kind = EventKind::Success;
        event.compressedSize = *size;
        event.distance = Number(p, key::kDistance);
    } else if (*kind == event::kCompressUnchanged) {
        event.kind = EventKind::Unchanged;
    } else if (*kind == event::kCompressFailed) {
        auto error = Text(p, key::kError);
        if (!error) return std::nullopt;
        event.kind = EventKind::Failed;
        event.error = std::move(*error);
    } else {
        return std::nullopt;
    }
    return event;
}

// The events of a run of known results, {"results":[{"compressed_size","id"}...]}; none when
// any of it is amiss.
std::vector<ServerEvent> KnownEvents(const json::object& payload) {
    const json::value* results = payload.if_contains(key::kResults);
    if (results == nullptr || !results->is_array()) return {};
    std::vector<ServerEvent> events;
    events.reserve(results->get_array().size() * 3);
    for (const json::value& r : results->get_array()) {
        if (!r.is_object()) return {};
        auto id = Text(r.get_object(), key::kId);
        auto size = Integer(r.get_object(), key::kEventCompressedSize);
        if (!id || !size) return {};
        ServerEvent event;
        event.id = std::move(*id);
        events.push_back(event);
        event.kind = EventKind::Unchanged;
        events.push_back(event);
        event.kind = EventKind::Success;
        event.compressedSize = *size;
        event.distance = Number(r.get_object(), key::kDistance);
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace

std::optional<std::vector<ImageInfo>> ParseImageList(std::string_view body) {
    return WithListing(body, [](const json::object& listing) { return Files(listing); });
}

std::optional<ServerEvent> ParseEvent(std::string_view message) {
    // An event is a few dozen bytes, and an old server's run brings hundreds of thousands: each
    // is parsed into memory on the stack rather than the heap's.
    unsigned char memory[2048];
    json::monotonic_resource resource(memory, sizeof memory);
    boost::system::error_code ec;
    const json::value v = json::parse(message, ec, &resource);
    if (ec || !v.is_object()) return std::nullopt;
    return EventOf(v.get_object());
}

std::vector<ServerEvent> ParseEvents(std::string_view message) {
    // A run of known results lists up to a few hundred images.
    unsigned char memory[16384];
    json::monotonic_resource resource(memory, sizeof memory);
    boost::system::error_code ec;
    const json::value v = json::parse(message, ec, &resource);
    if (ec || !v.is_object()) return {};
    const json::object& o = v.get_object();
    const json::value* payload = o.if_contains(key::kPayload);
    if (Text(o, key::kKind) == event::kCompressKnown && payload != nullptr && payload->is_object())
        return KnownEvents(payload->get_object());
    std::optional<ServerEvent> one = EventOf(o);
    if (!one) return {};
    std::vector<ServerEvent> events;
    events.push_back(std::move(*one));
    return events;
}

std::string PathsBody(const std::vector<std::string>& paths) {
    return json::serialize(json::object{{key::kPaths, Strings(paths)}});
}

std::string IdsBody(const std::vector<std::string>& ids) {
    return json::serialize(json::object{{key::kIds, Strings(ids)}});
}

namespace {

json::object OptionObject(const CompressOptions& options) {
    json::object option;
    if (!options.outputDir.empty()) option[key::kOutputDir] = options.outputDir;
    if (!options.format.empty()) option[key::kFormat] = options.format;
    // Sent only when asked for, as the other keys: the body stays what it was without it.
    if (options.keepDates) option[key::kKeepDates] = true;
    if (options.measure) option[key::kMeasure] = true;
    if (options.distance) option[key::kQuality] = json::object{{key::kDistance, *options.distance}};
    if (options.force) option[key::kForce] = true;
    return option;
}

}  // namespace

std::string CompressBody(const std::vector<std::string>& ids, const CompressOptions& options) {
    return json::serialize(
        json::object{{key::kIds, Strings(ids)}, {key::kOption, OptionObject(options)}});
}

std::string WatchBody(const std::vector<std::string>& paths, const CompressOptions& options) {
    return json::serialize(
        json::object{{key::kPaths, Strings(paths)}, {key::kOption, OptionObject(options)}});
}

std::optional<WatchEvent> ParseWatchEvent(std::string_view message) {
    auto v = Parse(message);
    if (!v || !v->is_object()) return std::nullopt;
    const json::object& o = v->get_object();
    auto kind = Text(o, key::kKind);
    const json::value* payload = o.if_contains(key::kPayload);
    if (!kind || payload == nullptr || !payload->is_object()) return std::nullopt;
    const json::object& p = payload->get_object();
    WatchEvent event;
    if (*kind == event::kWatchQueued) {
        auto watch = Text(p, key::kWatch);
        auto images = ParseImageList(json::serialize(p));
        if (!watch || !images) return std::nullopt;
        event.watch = std::move(*watch);
        event.images = std::move(*images);
    } else if (*kind == event::kWatchEnded) {
        auto id = Text(p, key::kId);
        auto path = Text(p, key::kPath);
        auto error = Text(p, key::kError);
        if (!id || !path || !error) return std::nullopt;
        event.kind = WatchEvent::Kind::Ended;
        event.watch = std::move(*id);
        event.path = std::move(*path);
        event.error = std::move(*error);
    } else {
        return std::nullopt;
    }
    return event;
}

asio::awaitable<Result<HttpAnswer>> Api::Call(http::verb method, std::string target,
                                              std::string body, std::chrono::seconds timeout) {
    const std::string what = std::string(http::to_string(method)) + " " + target;
    Result<HttpAnswer> answer = co_await link_->Request(method, target, std::move(body), timeout);
    if (answer.err || answer.value.status == 200) co_return answer;
    std::string message = "the server at " + link_->endpoint().url + " answered " +
                          std::to_string(answer.value.status) + " to " + what;
    switch (answer.value.status) {
        case 401:
            message +=
                ": it wants an access token; set VORLIN_TOKEN to the one it was started with.";
            break;
        case 403:
            message +=
                ": it takes requests from this machine only, under a local name "
                "(localhost, 127.0.0.1 or [::1]).";
            break;
        case 404:
            message += ": is it a vorlin server?";
            break;
        default:
            message += "; its console log says why.";
    }
    co_return UsageFailure(std::move(message));
}

asio::awaitable<Error> Api::Info(std::chrono::seconds timeout) {
    auto answer = co_await Call(http::verb::get, std::string(route::kInfo), {}, timeout);
    if (answer.err) co_return answer.err;
    auto v = Parse(answer.value.body);
    if (!v || !v->is_object() || v->get_object().if_contains(key::kAck) == nullptr) {
        co_return UsageFailure("the server at " + link_->endpoint().url +
                               " does not answer GET /info as a vorlin server does.");
    }
    co_return Error{};
}

asio::awaitable<Error> Api::Include(const std::vector<std::string>& paths) {
    auto answer =
        co_await Call(http::verb::post, std::string(route::kInclude), PathsBody(paths), 3600s);
    co_return answer.err;
}

asio::awaitable<Result<std::optional<std::vector<ImageInfo>>>> Api::IncludeListing(
    const std::vector<std::string>& paths) {
    using Listing = std::optional<std::vector<ImageInfo>>;
    const std::string target = std::string(route::kInclude) + "?" +
                               std::string(protocol::query::kListing) + "=" +
                               std::string(protocol::query::kListingUnder);
    auto answer = co_await Call(http::verb::post, target, PathsBody(paths), 3600s);
    if (answer.err) co_return Failed{answer.err};
    // The marker says that the server listed what was asked for, not what it registered now.
    // Without it (or with a list that does not parse) the caller lists the images itself.
    Listing images = WithListing(answer.value.body, [](const json::object& listing) -> Listing {
        if (Text(listing, key::kListing) != protocol::query::kListingUnder) return std::nullopt;
        return Files(listing);
    });
    co_return Result<Listing>{std::move(images), {}};
}

asio::awaitable<Result<std::vector<ImageInfo>>> Api::Images() {
    auto answer = co_await Call(http::verb::get, std::string(route::kImages), {}, 300s);
    if (answer.err) co_return Failed{answer.err};
    auto images = ParseImageList(answer.value.body);
    if (!images) {
        co_return UsageFailure("the server at " + link_->endpoint().url +
                               " sent an image list that does not parse.");
    }
    co_return Result<std::vector<ImageInfo>>{std::move(*images), {}};
}

asio::awaitable<Error> Api::Compress(const std::vector<std::string>& ids,
                                     const CompressOptions& options) {
    auto answer = co_await Call(http::verb::post, std::string(route::kCompress),
                                CompressBody(ids, options), 300s);
    co_return answer.err;
}

asio::awaitable<Error> Api::Restore(const std::vector<std::string>& ids, bool moveEditsAside) {
    json::object body{{key::kIds, Strings(ids)}};
    // Sent only when asked for: an older server reads the plain body as before.
    if (moveEditsAside) body[key::kMoveEditsAside] = true;
    auto answer =
        co_await Call(http::verb::post, std::string(route::kRestore), json::serialize(body), 3600s);
    co_return answer.err;
}

asio::awaitable<Result<std::vector<KeptOriginal>>> Api::Kept() {
    auto answer = co_await Call(http::verb::get, std::string(route::kKept), {}, 300s);
    if (answer.err) co_return Failed{answer.err};
    const Failed unreadable = UsageFailure("the server at " + link_->endpoint().url +
                                           " sent a list of kept originals that does not parse.");
    auto v = Parse(answer.value.body);
    if (!v || !v->is_object()) co_return unreadable;
    const json::value* kept = v->get_object().if_contains(key::kKept);
    if (kept == nullptr || !kept->is_array()) co_return unreadable;
    std::vector<KeptOriginal> out;
    for (const json::value& k : kept->get_array()) {
        if (!k.is_object()) co_return unreadable;
        auto id = Text(k.get_object(), key::kId);
        auto path = Text(k.get_object(), key::kPath);
        auto size = Integer(k.get_object(), key::kSize);
        if (!id || !path || !size) co_return unreadable;
        out.push_back({std::move(*id), std::move(*path), *size});
    }
    co_return Result<std::vector<KeptOriginal>>{std::move(out), {}};
}

asio::awaitable<Result<std::vector<KeptRestored>>> Api::RestoreKept(
    const std::vector<std::string>& ids) {
    auto answer =
        co_await Call(http::verb::post, std::string(route::kKeptRestore), IdsBody(ids), 3600s);
    if (answer.err) co_return Failed{answer.err};
    const Failed unreadable =
        UsageFailure("the server at " + link_->endpoint().url +
                     " sent an answer to POST /kept/restore that does not parse.");
    auto v = Parse(answer.value.body);
    if (!v || !v->is_object()) co_return unreadable;
    std::vector<KeptRestored> out;
    for (std::string_view list : {key::kRestored, key::kFailed}) {
        const json::value* items = v->get_object().if_contains(list);
        if (items == nullptr || !items->is_array()) co_return unreadable;
        for (const json::value& item : items->get_array()) {
            if (!item.is_object()) co_return unreadable;
            auto id = Text(item.get_object(), key::kId);
            auto path = Text(item.get_object(), key::kPath);
            auto error = Text(item.get_object(), key::kError);
            if (!id || !(path || error)) co_return unreadable;
            out.push_back({std::move(*id), path ? std::move(*path) : std::string(),
                           error ? std::move(*error) : std::string()});
        }
    }
    co_return Result<std::vector<KeptRestored>>{std::move(out), {}};
}

asio::awaitable<Result<std::vector<WatchInfo>>> Api::Watch(const std::vector<std::string>& paths,
                                                           const CompressOptions& options) {
    const std::string target(route::kWatch);
    Result<HttpAnswer> answer =
        co_await link_->Request(http::verb::post, target, WatchBody(paths, options), 3600s);
    if (answer.err) co_return Failed{answer.err};
    auto v = Parse(answer.value.body);
    const json::object* o = v && v->is_object() ? &v->get_object() : nullptr;
    if (answer.value.status != 200) {
        // The server's reason, which names the folder (and the setting to raise at a limit).
        if (auto error = o ? Text(*o, key::kError) : std::nullopt)
            co_return UsageFailure("cannot watch: " + *error + ".");
        co_return UsageFailure("the server at " + link_->endpoint().url + " answered " +
                               std::to_string(answer.value.status) + " to POST " + target +
                               "; is it a vorlin server that watches folders?");
    }
    const Failed unreadable = UsageFailure("the server at " + link_->endpoint().url +
                                           " sent an answer to POST /watch that does not parse.");
    const json::value* watches = o ? o->if_contains(key::kWatches) : nullptr;
    if (watches == nullptr || !watches->is_array()) co_return unreadable;
    std::vector<WatchInfo> out;
    for (const json::value& w : watches->get_array()) {
        if (!w.is_object()) co_return unreadable;
        auto id = Text(w.get_object(), key::kId);
        auto path = Text(w.get_object(), key::kPath);
        if (!id || !path) co_return unreadable;
        out.push_back({std::move(*id), std::move(*path)});
    }
    co_return Result<std::vector<WatchInfo>>{std::move(out), {}};
}

asio::awaitable<Error> Api::StopWatching(const std::vector<std::string>& ids) {
    auto answer =
        co_await Call(http::verb::post, std::string(route::kWatchStop), IdsBody(ids), 30s);
    co_return answer.err;
}

asio::awaitable<Result<HttpAnswer>> Api::Thumbnail(const std::string& id) {
    co_return co_await Call(http::verb::get, route::ImageTarget(Segment(id), route::kThumbnail), {},
                            300s);
}

}  // namespace vorlin::cli
