/*
 * Turns the client's operations into HTTP requests and the server's JSON into plain structs. The
 * Api coroutines build a target and a body, send them over link_ and pass the answer's body to
 * parsers that return nothing on a wrong form, which the caller makes into an error or a fallback.
 * Call turns any status but 200 into an error; Watch alone uses link_ directly, because it reads
 * the reason in a refusal's body. Image listings are read while they are parsed, other answers
 * through a json::value tree. ParseEvents and ParseWatchEvent work on the text of a single message
 * and need no Api object.
 */
#include "cli/api.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "vorlin/protocol/wire.hpp"

namespace vorlin::cli {
namespace {

namespace json = boost::json;
namespace http = beast::http;
namespace event = protocol::event;
namespace key = protocol::key;
namespace route = protocol::route;

// An absent key and a value of the wrong type look the same to the caller: both give nothing. A
// number written as 5.0 or 1e3 is parsed as a double, so it gives nothing here either.
std::optional<std::int64_t> Integer(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    // The bound keeps the cast below from wrapping: 18446744073709551615 is refused rather than
    // turned into -1.
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

// Takes integers as well as fractions, so a distance sent as 1 reads as 1.0.
std::optional<double> Number(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

// Returns a copy, so the text stays valid after the parsed document is gone.
std::optional<std::string> Text(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Uses the error_code form of json::parse, so malformed text gives nothing instead of throwing.
std::optional<json::value> Parse(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

// An empty vector becomes an empty array, so the key it is stored under is still sent.
json::array Strings(const std::vector<std::string>& items) {
    json::array a;
    for (const auto& s : items) a.emplace_back(s);
    return a;
}

// An image ID (or path) as one path segment.
std::string Segment(std::string_view s) {
    // Every byte outside letters, digits and "-._~" becomes a percent sign and two hex digits, so
    // a slash in an ID cannot split the segment: "a/b c" becomes "a%2Fb%20c". Text in UTF-8 is
    // escaped byte by byte.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned: isalnum must not be given a negative value, and c >> 4 has
    // to stay within 0 to 15 to index kHex. For '/', 0x2F, the two halves are 2 and 15, giving
    // "2F".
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

// A listing {"files":[{"compressedSize","id","originalSize","path"}...]} (and "listing" beside
// it) read as it is parsed, straight into ImageInfo: a large library's listing runs to megabytes,
// and a document tree of it would cost more than the images themselves. Holds the rules of the
// listing's form: each file an object with a text "id" and "path" and an integer "originalSize";
// a "compressedSize" that is no integer counts as none; other keys are passed over.
class ListingReader {
  public:
    // basic_parser reads these four limits from its handler. Converted to size_t, -1 is the
    // largest value, so the length of a listing is not bounded here.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    // Filled one file at a time as each object closes. After a failed parse it may hold the files
    // read so far, which is why ReadListing hands out the reader only on success.
    std::vector<ImageInfo> images;
    std::optional<std::string> listing;  // the answer's "listing", when a text
    bool queued = false;                 // the answer's "queued", when true
    bool complete = false;               // an object that had "files"

    bool on_document_begin(boost::system::error_code&) { return true; }
    // Reached only when the whole value has parsed, so complete stays false for a cut-off text as
    // well as for an object without "files".
    bool on_document_end(boost::system::error_code&) {
        complete = sawFiles_;
        return true;
    }
    // depth_ still counts the containers around the new one here. In {"files":[{"id":"a"}]} the
    // outer object opens at depth 0, the array at 1 and the file at 2, so a file's own keys are
    // seen at depth 3.
    bool on_object_begin(boost::system::error_code& ec) {
        if (depth_ == 2 && inFiles_) {
            // Starts each file blank, so that no size or key bit carries over from the file before
            // it.
            file_ = {};
            has_ = 0;
        } else if (depth_ > 0 && !Nested(ec)) {
            // Nested has already set ec; returning false is what stops the parser.
            return false;
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        --depth_;
        // Back at depth 2 inside "files" means that a file itself has closed. An object nested
        // under one of its other keys closes to depth 3 or deeper and is passed over.
        if (depth_ == 2 && inFiles_) {
            // One file without an id, a path or an original size rejects the whole listing, not
            // just that entry.
            if (has_ != kAll) return Fail(ec);
            images.push_back(std::move(file_));
        }
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        // An array as the outermost value is refused, since the listing has to be an object.
        if (depth_ == 0) return Fail(ec);
        if (depth_ == 1 && topKey_ == key::kFiles) {
            // Set before the depth grows, so the first file object already finds inFiles_ true. If
            // "files" appears twice, the clear below makes the later list replace the earlier one.
            inFiles_ = sawFiles_ = true;
            images.clear();
        } else if (!Nested(ec)) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth_;
        // Only the closing of the "files" array itself returns to depth 1 with the flag set; an
        // array inside a file closes to depth 3 or more and leaves it alone.
        if (depth_ == 1) inFiles_ = false;
        return true;
    }
    // The parser may deliver a key or a text in pieces. The part callbacks collect them in text_,
    // and the final callback adds the last piece before using the whole.
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        // Only keys at these two depths are kept. A key deeper inside a passed-over value must not
        // replace fileKey_, or the values after it would be judged under the wrong name.
        if (depth_ == 1) topKey_ = std::move(text_);
        if (depth_ == 3 && inFiles_) fileKey_ = std::move(text_);
        // Needed on every path: keys at other depths are not moved out, and a moved-from string
        // has no guaranteed content. Anything left here would be put in front of the next key or
        // text.
        text_.clear();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {
        text_.append(s.data(), s.size());
        // Scalar calls this function only for a value directly inside a file, so an "id" elsewhere
        // in the answer does not touch file_. A text under "compressedSize" is accepted and leaves
        // that size unset.
        const bool ok = Scalar(ec, [&](std::string_view k) {
            if (k == key::kId) return Take(kId, file_.id);
            if (k == key::kPath) return Take(kPath, file_.path);
            return k != key::kOriginalSize;
        });
        if (ok && depth_ == 1 && topKey_ == key::kListing) listing = text_;
        text_.clear();
        return ok;
    }
    // Nothing is collected for numbers, because the callback that ends one receives the finished
    // value.
    bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, boost::system::error_code& ec) {
        return Integer(i, ec);
    }
    bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code& ec) {
        if (u <= static_cast<std::uint64_t>(INT64_MAX))
            return Integer(static_cast<std::int64_t>(u), ec);
        // A number beyond the int64 range counts as no integer: it fails the listing as
        // "originalSize" and is ignored as "compressedSize".
        return Other(ec);
    }
    bool on_double(double, json::string_view, boost::system::error_code& ec) { return Other(ec); }
    bool on_bool(bool b, boost::system::error_code& ec) {
        // The value is noted first and then still goes through Other, so that true in place of the
        // "files" array, or as a file's id, is refused.
        if (depth_ == 1 && topKey_ == key::kQueued) queued = b;
        return Other(ec);
    }
    bool on_null(boost::system::error_code& ec) { return Other(ec); }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  private:
    // One bit for each value a file must have; kAll is their sum, 1 + 2 + 4. A repeated key sets
    // the same bit again and its later value wins.
    static constexpr int kId = 1, kPath = 2, kSize = 4, kAll = 7;

    // Setting ec and returning false belong together: the parser stops on the false and reports
    // ec, which ReadListing tests.
    static bool Fail(boost::system::error_code& ec) {
        ec = json::error::syntax;
        return false;
    }
    // A value that is a container: wrong where the listing wants a text or a number.
    bool Nested(boost::system::error_code& ec) {
        // Also the rule for null, true, false, fractions and oversized integers, which arrive
        // through Other: they are wrong for the three required values and passed over under any
        // other key.
        return Scalar(ec, [](std::string_view k) {
            return k != key::kId && k != key::kPath && k != key::kOriginalSize;
        });
    }
    // A value other than a container: `inFile` decides one of a file's values by its key.
    template <typename InFile>
    bool Scalar(boost::system::error_code& ec, InFile inFile) {
        // The checks go from the outside in. Values at depth 4 and deeper, or at depth 2 outside
        // "files", match none of them and are accepted, which is how unknown keys may hold
        // anything.
        if (depth_ == 0) return Fail(ec);  // the listing is an object
        if (depth_ == 1 && topKey_ == key::kFiles) return Fail(ec);
        if (depth_ == 2 && inFiles_) return Fail(ec);  // each file is an object
        if (depth_ == 3 && inFiles_ && !inFile(std::string_view(fileKey_))) return Fail(ec);
        return true;
    }
    // Copies text_ rather than moving it, since on_string may still read it and clears it itself.
    bool Take(int which, std::string& into) {
        into = text_;
        has_ |= which;
        return true;
    }
    bool Integer(std::int64_t i, boost::system::error_code& ec) {
        // The last test refuses an integer as id or path; under any other key it is accepted, and
        // only the two sizes are stored.
        return Scalar(ec, [&](std::string_view k) {
            if (k == key::kOriginalSize) {
                file_.originalSize = i;
                has_ |= kSize;
            } else if (k == key::kCompressedSize) {
                file_.compressedSize = i;
            }
            return k != key::kId && k != key::kPath;
        });
    }
    bool Other(boost::system::error_code& ec) { return Nested(ec); }

    // Every container raises it on opening and lowers it on closing, whether or not it is of
    // interest; all the tests of position rest on that.
    int depth_ = 0;  // containers open
    bool inFiles_ = false, sawFiles_ = false;
    std::string topKey_, fileKey_, text_;
    ImageInfo file_;
    int has_ = 0;
};

// The listing the text is, read by ListingReader; nothing when it is not one.
std::optional<ListingReader> ReadListing(std::string_view body) {
    // Default options mean strict JSON, so comments and trailing commas are errors. The reader
    // lives inside the parser and is moved out only at the end.
    json::basic_parser<ListingReader> parser{json::parse_options{}};
    boost::system::error_code ec;
    // The false says that no more input follows, so a text that breaks off is an error rather than
    // a pause. The returned count is where the search for trailing characters starts.
    const std::size_t read = parser.write_some(false, body.data(), body.size(), ec);
    // Nothing but blanks may follow the value.
    if (ec || !parser.handler().complete ||
        body.find_first_not_of(" \t\r\n", read) != std::string_view::npos)
        return std::nullopt;
    return std::move(parser.handler());
}

// The compression event of one message {"kind","payload"}.
std::optional<ServerEvent> EventOf(const json::object& o) {
    // Gives nothing for an unknown kind, a payload that is no object or a missing required value.
    // "id" is needed by every kind, a size only by success and an error text only by failure.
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
        // Optional: without a distance, or with one that is no number, the event still counts as a
        // success.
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
    // An absent list, a list of the wrong type and an empty one all give no events, so the caller
    // cannot tell them apart.
    if (results == nullptr || !results->is_array()) return {};
    std::vector<ServerEvent> events;
    events.reserve(results->get_array().size());
    for (const json::value& r : results->get_array()) {
        if (!r.is_object()) return {};
        auto id = Text(r.get_object(), key::kId);
        auto size = Integer(r.get_object(), key::kEventCompressedSize);
        // Drops the entries already collected too: with three results of which the third lacks its
        // size, none is reported.
        if (!id || !size) return {};
        ServerEvent event;
        event.kind = EventKind::Known;
        event.id = std::move(*id);
        event.compressedSize = *size;
        event.distance = Number(r.get_object(), key::kDistance);
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace

// A body that is not a listing gives nothing, while {"files":[]} gives an empty vector;
// Api::Images makes an error of the first only.
std::optional<std::vector<ImageInfo>> ParseImageList(std::string_view body) {
    std::optional<ListingReader> listing = ReadListing(body);
    if (!listing) return std::nullopt;
    return std::move(listing->images);
}

// One message gives no event, one event or, for a run of known results, several. Text that is
// malformed or of an unknown kind gives an empty vector and no error.
std::vector<ServerEvent> ParseEvents(std::string_view message) {
    // A message is parsed into memory on the stack rather than the heap's: a run of known
    // results lists up to a few hundred images, and a server without runs sends three events a
    // few dozen bytes long for each.
    unsigned char memory[16384];
    // When the array is used up, the resource goes on with heap blocks, so a longer message still
    // parses. The resource and the array must outlive v, hence the order of these declarations;
    // the events own copies of their strings and may be returned.
    json::monotonic_resource resource(memory, sizeof memory);
    boost::system::error_code ec;
    const json::value v = json::parse(message, ec, &resource);
    if (ec || !v.is_object()) return {};
    const json::object& o = v.get_object();
    const json::value* payload = o.if_contains(key::kPayload);
    // An absent or non-text kind compares unequal here and falls through to EventOf, which refuses
    // it.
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

// Writes only what differs from the defaults, so options left untouched give an empty object.
json::object OptionObject(const CompressOptions& options) {
    json::object option;
    if (!options.outputDir.empty()) option[key::kOutputDir] = options.outputDir;
    if (!options.format.empty()) option[key::kFormat] = options.format;
    // Sent only when asked for, as the other keys: the body stays what it was without it.
    if (options.keepDates) option[key::kKeepDates] = true;
    if (options.measure) option[key::kMeasure] = true;
    // Tests whether a distance is present, not its value, so a distance of 0 is sent as well.
    if (options.distance) option[key::kQuality] = json::object{{key::kDistance, *options.distance}};
    if (options.force) option[key::kForce] = true;
    return option;
}

}  // namespace

std::string CompressBody(const std::vector<std::string>& ids, const CompressOptions& options) {
    return json::serialize(
        json::object{{key::kIds, Strings(ids)}, {key::kOption, OptionObject(options)}});
}

std::string PathsAndOptionBody(const std::vector<std::string>& paths,
                               const CompressOptions& options) {
    return json::serialize(
        json::object{{key::kPaths, Strings(paths)}, {key::kOption, OptionObject(options)}});
}

// Each kind demands its full set of values; if one is missing the whole message is dropped rather
// than returned half filled.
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
        // The payload is written back to text so that ParseImageList applies the same rules as for
        // any other listing: it must hold "files", and one bad file rejects the event.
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

// The common path of the requests: an error from the link passes through unchanged, status 200
// returns the answer, and any other status becomes a UsageFailure. The body of such an answer is
// dropped, so callers may take the value as a 200 answer whenever err is not set.
asio::awaitable<Result<HttpAnswer>> Api::Call(http::verb method, std::string target,
                                              std::string body, std::chrono::seconds timeout) {
    const std::string what = std::string(http::to_string(method)) + " " + target;
    Result<HttpAnswer> answer = co_await link_->Request(method, target, std::move(body), timeout);
    if (answer.err || answer.value.status == 200) co_return answer;
    std::string message = "the server at " + link_->endpoint().url + " answered " +
                          std::to_string(answer.value.status) + " to " + what;
    // Adds a likely cause and a remedy for the statuses a user can act on. A 404 to a request the
    // client knows points at some other program on that port.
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

// Checks that the other end is a vorlin server and not merely something that answers 200: the body
// must be an object with the kAck key, whose value is not looked at.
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

// Registers the paths and asks for their listing in the same answer; with a non-null queue it also
// asks to compress them under those options. There are three outcomes: an error, a Listing, or
// success with an empty optional, which means the paths were accepted but the caller must fetch
// the list itself.
asio::awaitable<Result<std::optional<Api::Listing>>> Api::IncludeListing(
    const std::vector<std::string>& paths, const CompressOptions* queue) {
    using Answer = std::optional<Listing>;
    std::string target = std::string(route::kInclude) + "?" +
                         std::string(protocol::query::kListing) + "=" +
                         std::string(protocol::query::kListingUnder);
    // The query flag and the options in the body go together: both are sent with a queue, and
    // neither without one.
    if (queue) {
        target.append("&").append(protocol::query::kCompress);
        target.append("=").append(protocol::query::kCompressOn);
    }
    // A local, not a conditional's temporary inside the co_await: g++ 12 frees that one twice.
    const std::string body = queue ? PathsAndOptionBody(paths, *queue) : PathsBody(paths);
    auto answer = co_await Call(http::verb::post, target, body, 3600s);
    if (answer.err) co_return Failed{answer.err};
    // The marker says that the server listed what was asked for, not what it registered now.
    // Without it (or with a list that does not parse) the caller lists the images itself.
    std::optional<ListingReader> listing = ReadListing(answer.value.body);
    // An answer without "listing" holds an empty optional, which never equals the marker, so one
    // comparison covers both an absent and a different value.
    if (!listing || listing->listing != protocol::query::kListingUnder)
        co_return Result<Answer>{std::nullopt, {}};
    // queued is true only if compression was asked for and the answer confirms it. When it is
    // false, the caller cannot count on the images having been queued.
    co_return Result<Answer>{Listing{std::move(listing->images), queue && listing->queued}, {}};
}

asio::awaitable<Result<std::vector<ImageInfo>>> Api::Images() {
    auto answer = co_await Call(http::verb::get, std::string(route::kImages), {}, 300s);
    if (answer.err) co_return Failed{answer.err};
    auto images = ParseImageList(answer.value.body);
    // No fallback is left here, so an unreadable list is an error, unlike in IncludeListing.
    if (!images) {
        co_return UsageFailure("the server at " + link_->endpoint().url +
                               " sent an image list that does not parse.");
    }
    co_return Result<std::vector<ImageInfo>>{std::move(*images), {}};
}

// Success means that the server accepted the request. The outcome for each image is not in this
// return value; ParseEvents reads those from messages.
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
    // Built once, so that each check below ends with the same message.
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
        // One bad entry makes the whole answer unreadable, so the user is never shown a list with
        // originals silently left out.
        if (!id || !path || !size) co_return unreadable;
        out.push_back({std::move(*id), std::move(*path), *size});
    }
    co_return Result<std::vector<KeptOriginal>>{std::move(out), {}};
}

// Success covers the request as a whole. Single originals may still have failed, so the caller has
// to look at the error in each returned record.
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
    // Both lists must be present, even if empty. Their records go into one vector, the restored
    // ones first.
    for (std::string_view list : {key::kRestored, key::kFailed}) {
        const json::value* items = v->get_object().if_contains(list);
        if (items == nullptr || !items->is_array()) co_return unreadable;
        for (const json::value& item : items->get_array()) {
            if (!item.is_object()) co_return unreadable;
            auto id = Text(item.get_object(), key::kId);
            auto path = Text(item.get_object(), key::kPath);
            auto error = Text(item.get_object(), key::kError);
            // An id and at least one of path and error are required; {"id":"x"} alone makes the
            // answer unreadable. Whichever of the two is missing becomes an empty string.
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
    // Goes past Call on purpose: Call would replace a refusal by its general message and lose the
    // reason in the body.
    Result<HttpAnswer> answer = co_await link_->Request(http::verb::post, target,
                                                        PathsAndOptionBody(paths, options), 3600s);
    if (answer.err) co_return Failed{answer.err};
    auto v = Parse(answer.value.body);
    // Points into v, which must stay alive as long as o is used. Null stands for a body that is
    // not a JSON object, and both the refusal and the success path below allow for that.
    const json::object* o = v && v->is_object() ? &v->get_object() : nullptr;
    // Tested before the form of the body, so a refusal with a plain text or empty body still gets
    // the general message with its status, not the one about an answer that does not parse.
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
        // The id kept here is what StopWatching takes later, and what ParseWatchEvent puts into
        // WatchEvent::watch.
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
    // The id becomes part of the request path, so it is escaped first; one that contains a slash
    // would otherwise address another route.
    co_return co_await Call(http::verb::get, route::ImageTarget(Segment(id), route::kThumbnail), {},
                            300s);
}

}  // namespace vorlin::cli
