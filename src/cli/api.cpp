#include "cli/api.hpp"

#include <boost/json.hpp>

namespace vorlin::cli {
namespace {

namespace json = boost::json;
namespace http = beast::http;

std::optional<std::int64_t> Integer(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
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

std::optional<std::vector<ImageInfo>> ParseImageList(std::string_view body) {
    auto v = Parse(body);
    if (!v || !v->is_object()) return std::nullopt;
    const json::value* files = v->get_object().if_contains("files");
    if (files == nullptr || !files->is_array()) return std::nullopt;
    std::vector<ImageInfo> images;
    for (const json::value& f : files->get_array()) {
        if (!f.is_object()) return std::nullopt;
        const json::object& o = f.get_object();
        auto id = Text(o, "id");
        auto path = Text(o, "path");
        auto size = Integer(o, "originalSize");
        if (!id || !path || !size) return std::nullopt;
        images.push_back({std::move(*id), std::move(*path), *size, Integer(o, "compressedSize")});
    }
    return images;
}

std::optional<ServerEvent> ParseEvent(std::string_view message) {
    auto v = Parse(message);
    if (!v || !v->is_object()) return std::nullopt;
    const json::object& o = v->get_object();
    auto kind = Text(o, "kind");
    const json::value* payload = o.if_contains("payload");
    if (!kind || payload == nullptr || !payload->is_object()) return std::nullopt;
    const json::object& p = payload->get_object();
    auto id = Text(p, "id");
    if (!id) return std::nullopt;
    ServerEvent event;
    event.id = std::move(*id);
    if (*kind == "COMPRESS_START") {
        event.kind = EventKind::Start;
    } else if (*kind == "COMPRESS_SUCCESS") {
        auto size = Integer(p, "compressed_size");
        if (!size) return std::nullopt;
        event.kind = EventKind::Success;
        event.compressedSize = *size;
    } else if (*kind == "COMPRESS_FAILED") {
        auto error = Text(p, "error");
        if (!error) return std::nullopt;
        event.kind = EventKind::Failed;
        event.error = std::move(*error);
    } else {
        return std::nullopt;
    }
    return event;
}

std::string PathsBody(const std::vector<std::string>& paths) {
    return json::serialize(json::object{{"paths", Strings(paths)}});
}

std::string IdsBody(const std::vector<std::string>& ids) {
    return json::serialize(json::object{{"ids", Strings(ids)}});
}

std::string CompressBody(const std::vector<std::string>& ids, const CompressOptions& options) {
    json::object option;
    if (!options.outputDir.empty()) option["outputDir"] = options.outputDir;
    if (!options.format.empty()) option["format"] = options.format;
    // Sent only when asked for, as the other keys: the body stays what it was without it.
    if (options.keepDates) option["keepDates"] = true;
    return json::serialize(json::object{{"ids", Strings(ids)}, {"option", std::move(option)}});
}

asio::awaitable<Result<HttpAnswer>> Api::Call(http::verb method, std::string target,
                                              std::string body, std::chrono::seconds timeout) {
    const std::string what = std::string(http::to_string(method)) + " " + target;
    Result<HttpAnswer> answer = co_await link_.Request(method, target, std::move(body), timeout);
    if (!answer || answer->status == 200) co_return answer;
    std::string message = "the server at " + link_.endpoint().url + " answered " +
                          std::to_string(answer->status) + " to " + what;
    switch (answer->status) {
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

asio::awaitable<Status> Api::Info(std::chrono::seconds timeout) {
    auto answer = co_await Call(http::verb::get, "/info", {}, timeout);
    if (!answer) co_return answer.failure();
    auto v = Parse(answer->body);
    if (!v || !v->is_object() || v->get_object().if_contains("ack") == nullptr) {
        co_return UsageFailure("the server at " + link_.endpoint().url +
                               " does not answer GET /info as a vorlin server does.");
    }
    co_return std::nullopt;
}

asio::awaitable<Status> Api::Include(const std::vector<std::string>& paths) {
    auto answer = co_await Call(http::verb::post, "/include", PathsBody(paths), 3600s);
    if (!answer) co_return answer.failure();
    co_return std::nullopt;
}

asio::awaitable<Result<std::vector<ImageInfo>>> Api::Images() {
    auto answer = co_await Call(http::verb::get, "/images", {}, 300s);
    if (!answer) co_return answer.failure();
    auto images = ParseImageList(answer->body);
    if (!images) {
        co_return UsageFailure("the server at " + link_.endpoint().url +
                               " sent an image list that does not parse.");
    }
    co_return std::move(*images);
}

asio::awaitable<Status> Api::Compress(const std::vector<std::string>& ids,
                                      const CompressOptions& options) {
    auto answer = co_await Call(http::verb::post, "/compress", CompressBody(ids, options), 300s);
    if (!answer) co_return answer.failure();
    co_return std::nullopt;
}

asio::awaitable<Status> Api::Restore(const std::vector<std::string>& ids, bool moveEditsAside) {
    json::object body{{"ids", Strings(ids)}};
    // Sent only when asked for: an older server reads the plain body as before.
    if (moveEditsAside) body["moveEditsAside"] = true;
    auto answer = co_await Call(http::verb::post, "/restore", json::serialize(body), 3600s);
    if (!answer) co_return answer.failure();
    co_return std::nullopt;
}

asio::awaitable<Result<std::vector<KeptOriginal>>> Api::Kept() {
    auto answer = co_await Call(http::verb::get, "/kept", {}, 300s);
    if (!answer) co_return answer.failure();
    const Failure unreadable = UsageFailure("the server at " + link_.endpoint().url +
                                            " sent a list of kept originals that does not parse.");
    auto v = Parse(answer->body);
    if (!v || !v->is_object()) co_return unreadable;
    const json::value* kept = v->get_object().if_contains("kept");
    if (kept == nullptr || !kept->is_array()) co_return unreadable;
    std::vector<KeptOriginal> out;
    for (const json::value& k : kept->get_array()) {
        if (!k.is_object()) co_return unreadable;
        auto id = Text(k.get_object(), "id");
        auto path = Text(k.get_object(), "path");
        auto size = Integer(k.get_object(), "size");
        if (!id || !path || !size) co_return unreadable;
        out.push_back({std::move(*id), std::move(*path), *size});
    }
    co_return out;
}

asio::awaitable<Result<std::vector<KeptRestored>>> Api::RestoreKept(
    const std::vector<std::string>& ids) {
    auto answer = co_await Call(http::verb::post, "/kept/restore", IdsBody(ids), 3600s);
    if (!answer) co_return answer.failure();
    const Failure unreadable =
        UsageFailure("the server at " + link_.endpoint().url +
                     " sent an answer to POST /kept/restore that does not parse.");
    auto v = Parse(answer->body);
    if (!v || !v->is_object()) co_return unreadable;
    std::vector<KeptRestored> out;
    for (const char* key : {"restored", "failed"}) {
        const json::value* list = v->get_object().if_contains(key);
        if (list == nullptr || !list->is_array()) co_return unreadable;
        for (const json::value& item : list->get_array()) {
            if (!item.is_object()) co_return unreadable;
            auto id = Text(item.get_object(), "id");
            auto path = Text(item.get_object(), "path");
            auto error = Text(item.get_object(), "error");
            if (!id || !(path || error)) co_return unreadable;
            out.push_back({std::move(*id), path ? std::move(*path) : std::string(),
                           error ? std::move(*error) : std::string()});
        }
    }
    co_return out;
}

asio::awaitable<Result<HttpAnswer>> Api::Thumbnail(const std::string& id) {
    co_return co_await Call(http::verb::get, "/image/" + Segment(id) + "/thumbnail", {}, 300s);
}

}  // namespace vorlin::cli
