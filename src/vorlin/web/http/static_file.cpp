/*
 * Builds HTTP answers from a file on disk, from a file already open, or from bytes in memory. For
 * a path, the file is opened once, and its size, date, type and content are all taken from that
 * one descriptor, so a rename in between cannot mix two files. The steps run from cheap to costly:
 * open, date check, first bytes for the type, range decision, then either a part read into memory
 * or the descriptor handed over for streaming. The open-file variant goes straight to streaming,
 * and the in-memory one compares entity tags instead of dates. Nothing is kept between calls.
 */
#include "vorlin/web/http/static_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/unique_fd.hpp"
#include "vorlin/util/text.hpp"
#include "vorlin/web/http/http_date.hpp"

namespace vorlin::web {
namespace {

namespace beast = boost::beast;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F can hold.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

StringResponse Failure(const Request& request, int status, std::string body) {
    StringResponse r{static_cast<http::status>(status), request.version()};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is set.
    r.prepare_payload();
    return r;
}

// Only the kind of the error reaches the client; its text, which might name local paths, is not
// sent.
StringResponse FailureFor(const Request& request, const Error& err) {
    switch (err.Kind()) {
        case ErrorKind::kNotFound:
        case ErrorKind::kUnsupported:  // a folder, pipe or device: nothing to serve
            return Failure(request, 404, "404 page not found\n");
        case ErrorKind::kDenied:
            return Failure(request, 403, "403 Forbidden\n");
        default:
            return Failure(request, 500, "500 Internal Server Error\n");
    }
}

struct ByteRange {
    std::uint64_t first = 0, last = 0;  // inclusive
};

// The outcome of a Range header: use the whole file, one range, or nothing satisfiable.
struct RangeDecision {
    // Whole is the default, so a value-initialised decision means "ignore the header"; `range` has
    // a meaning only with Partial.
    enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
    ByteRange range;
};

// Accepts digits only, with no sign or blanks. The cap of 19 digits replaces an overflow check:
// the largest such number, 9999999999999999999, still fits in 64 bits. A longer one counts as
// malformed, even if it is all zeros.
std::optional<std::uint64_t> ParseNumber(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Malformed input yields Whole, while a well-formed range that selects no byte yields
// Unsatisfiable. For a file of 1000 bytes, "bytes=200-299" gives 200 to 299, "bytes=900-" and
// "bytes=900-5000" both give 900 to 999, "bytes=-100" gives 900 to 999, and "bytes=1000-" is
// unsatisfiable. A Partial result always has first <= last < size, which the length arithmetic of
// the callers relies on.
RangeDecision DecideRange(std::string_view header, std::uint64_t size) {
    RangeDecision whole;
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size() || Lower(header.substr(0, kUnit.size())) != kUnit)
        return whole;  // another unit, or not a range at all: ignored
    std::string_view range = util::TrimBlanks(header.substr(kUnit.size()));
    if (range.find(',') != std::string_view::npos) return whole;  // several ranges: whole file
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view left = util::TrimBlanks(range.substr(0, dash));
    const std::string_view right = util::TrimBlanks(range.substr(dash + 1));
    RangeDecision d;
    if (left.empty()) {  // "-n": the last n bytes
        auto n = ParseNumber(right);
        if (!n) return whole;
        if (*n == 0 || size == 0) return {RangeDecision::Kind::Unsatisfiable, {}};
        // A suffix longer than the file means all of it: "-500" on 200 bytes gives 0 to 199.
        // Comparing first keeps the unsigned subtraction from wrapping.
        d.range.first = *n >= size ? 0 : size - *n;
        d.range.last = size - 1;
    } else {
        auto first = ParseNumber(left);
        if (!first) return whole;
        // The zero case only avoids wrapping below zero; an empty file is then refused by the
        // check of `first` against the size.
        std::uint64_t last = size == 0 ? 0 : size - 1;
        if (!right.empty()) {
            auto r = ParseNumber(right);
            // Compared before `last` is cut to the file's end, so that "5-3" is malformed while
            // "2000-3000" on 1000 bytes is well-formed but unsatisfiable.
            if (!r || *r < *first) return whole;
            last = std::min(*r, last);
        }
        if (*first >= size) return {RangeDecision::Kind::Unsatisfiable, {}};
        d.range = {*first, last};
    }
    d.kind = RangeDecision::Kind::Partial;
    return d;
}

// Bytes from 0x80 up pass, so UTF-8 and other 8-bit text count as text; a NUL or most other
// control bytes do not. Empty input counts as text.
bool LooksLikeText(std::string_view head) {
    for (char ch : head) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
    }
    return true;
}

// The lookup's type, else the layer's own guess from the first bytes.
std::string ContentTypeFor(std::string_view path, std::string_view head,
                           const ContentTypeLookup& contentTypes) {
    // Calling an empty std::function would throw, hence the test.
    if (contentTypes) {
        if (std::string known = contentTypes(path, head); !known.empty()) return known;
    }
    if (LooksLikeText(head)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// The file being answered with, as it stood when opened.
struct ServedFile {
    // A reference, not a copy: the string must outlive this struct.
    const std::string& path;
    std::uint64_t size;
    std::time_t modified;
};

// Whether the client's copy is current: If-Modified-Since at or after the file's time (whole
// seconds, as the header carries them), unless the client asked by entity tag instead.
bool NotModifiedSince(const Request& request, std::time_t modified) {
    if (!request[http::field::if_none_match].empty()) return false;
    const auto since = ParseHttpDate(request[http::field::if_modified_since]);
    // A missing or unreadable date gives no match, so the file is sent in full.
    return since && modified <= *since;
}

// The Range header's decision, honoured only when If-Range is absent or names the file's time.
RangeDecision RangeAsked(const Request& request, const ServedFile& file) {
    const std::string_view rangeHeader = request[http::field::range];
    if (rangeHeader.empty()) return {};
    const std::string_view ifRange = request[http::field::if_range];
    const auto ifRangeDate = ParseHttpDate(ifRange);
    // Equality rather than "not older": a part may only be joined to a copy of exactly this
    // version.
    if (!ifRange.empty() && !(ifRangeDate && *ifRangeDate == file.modified)) return {};
    return DecideRange(rangeHeader, file.size);
}

void SetFileFields(http::response_header<>& r, const ServedFile& file,
                   const std::string& contentType) {
    r.set(http::field::content_type, contentType);
    // Clients send this date back in If-Modified-Since and If-Range, where it is compared with the
    // same whole-second value.
    r.set(http::field::last_modified, FormatHttpDate(file.modified));
    r.set(http::field::accept_ranges, "bytes");
}

// A 206 answer holding the bytes of `range`, read now.
Response PartAnswer(const Request& request, int fd, const ServedFile& file,
                    const std::string& contentType, ByteRange range) {
    StringResponse r{http::status::partial_content, request.version()};
    SetFileFields(r, file, contentType);
    r.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.last) + "/" +
                                          std::to_string(file.size));
    // The +1 is there because both ends are inclusive. The caller has already capped the length at
    // kMaxRangeInMemory, which bounds this allocation.
    r.body().resize(static_cast<size_t>(range.last - range.first + 1));
    if (!platform::ReadFileAt(platform::NativeOf(fd), range.first, r.body()))
        return Failure(request, 500, "500 Internal Server Error\n");
    r.prepare_payload();
    return r;
}

// A 200 answer whose body is the open file itself, read as it is sent.
Response WholeFileAnswer(const Request& request, platform::UniqueFd fd, const ServedFile& file,
                         const std::string& contentType) {
    FileResponse r{http::status::ok, request.version()};
    SetFileFields(r, file, contentType);
    beast::file body;
    // Ownership moves from `fd` to the beast file, which closes the descriptor from here on, also
    // on the error return below.
    body.native_handle(platform::ReleaseToNative(fd.Release()));
    beast::error_code ec;
    r.body().reset(std::move(body), ec);
    if (ec) return Failure(request, 500, "500 Internal Server Error\n");
    // Uses the size the body itself holds rather than the one from the opening status, so the
    // header agrees with what is streamed.
    r.content_length(r.body().size());
    return r;
}

}  // namespace

Response FileAnswer(const Request& request, const std::string& path,
                    const ContentTypeLookup& contentTypes) {
    // A named pipe or a device does not hold up the open; it is refused as not a file.
    util::OpenedRegularFile opened = util::OpenRegularFile(path);
    if (opened.err) return FailureFor(request, opened.err);
    platform::UniqueFd fd = std::move(opened.file.fd);
    const platform::FileStatus& st = opened.file.status;
    const ServedFile file{path, static_cast<std::uint64_t>(st.size), st.times.modified.tv_sec};

    // Answered before any content is read, so a current copy costs only the open.
    if (NotModifiedSince(request, file.modified)) {
        StringResponse r{http::status::not_modified, request.version()};
        r.set(http::field::last_modified, FormatHttpDate(file.modified));
        return r;
    }
    // The first bytes tell the type of a file without a known extension.
    std::string head(static_cast<size_t>(std::min<std::uint64_t>(file.size, 512)), '\0');
    if (!platform::ReadFileAt(platform::NativeOf(fd.get()), 0, head))
        return Failure(request, 500, "500 Internal Server Error\n");
    const std::string contentType = ContentTypeFor(path, head, contentTypes);

    const RangeDecision range = RangeAsked(request, file);
    if (range.kind == RangeDecision::Kind::Unsatisfiable) {
        StringResponse r{http::status::range_not_satisfiable, request.version()};
        r.set(http::field::content_range, "bytes */" + std::to_string(file.size));
        r.prepare_payload();
        return r;
    }
    const std::uint64_t partLength = range.range.last - range.range.first + 1;
    // The kind must be tested too: a Whole decision carries the range 0 to 0, whose computed
    // length is 1. With the limit of 16777216 bytes, "bytes=0-16777215" gets a 206 and
    // "bytes=0-16777216" falls through to the whole file.
    if (range.kind == RangeDecision::Kind::Partial && partLength <= kMaxRangeInMemory) {
        return PartAnswer(request, fd.get(), file, contentType, range.range);
    }
    return WholeFileAnswer(request, std::move(fd), file, contentType);
}

namespace {

// Whether an If-None-Match value names `etag` (a list of entity tags, weak ones compared by
// their value, or "*").
bool EtagMatches(std::string_view header, std::string_view etag) {
    // Takes one list entry per turn; without a comma, substr takes all that remains. "W/" is
    // stripped from the header's side only, so `etag` has to be passed without it.
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view tag = util::TrimBlanks(header.substr(0, comma));
        if (tag == "*") return true;
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == etag) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

StringResponse MemoryFileAnswer(const Request& request, std::string_view bytes,
                                std::string_view contentType, std::string_view etag,
                                const std::vector<std::pair<std::string, std::string>>& extra) {
    const bool current = EtagMatches(request[http::field::if_none_match], etag);
    StringResponse r{current ? http::status::not_modified : http::status::ok, request.version()};
    if (!current) r.set(http::field::content_type, contentType);
    r.set(http::field::cache_control, "no-cache");
    r.set(http::field::etag, etag);
    // set replaces a field of the same name, so an entry here can override the cache or tag field
    // above, and the last of two equal names wins.
    for (const auto& [name, value] : extra) r.set(name, value);
    // Copies the bytes, so the response does not depend on the caller's buffer.
    if (!current) r.body().assign(bytes.data(), bytes.size());
    return r;
}

Response OpenFileAnswer(const Request& request, util::RegularFile file,
                        std::string_view contentType) {
    // Exists only to give the reference in ServedFile something to bind to; the streaming step
    // does not read the path. Conditional and range headers are not looked at on this route.
    const std::string unnamed;
    const ServedFile served{unnamed, static_cast<std::uint64_t>(file.status.size),
                            file.status.times.modified.tv_sec};
    return WholeFileAnswer(request, std::move(file.fd), served, std::string(contentType));
}

void ServeFile(Context& ctx, const std::string& path, const ContentTypeLookup& contentTypes) {
    std::visit(
        [&](auto&& answer) {
            using T = std::decay_t<decltype(answer)>;
            // The variant's empty alternative has no answer to set. FileAnswer returns a real
            // response on every path, so this branch only makes the visitor cover all the types.
            if constexpr (!std::is_same_v<T, std::monostate>) ctx.SetResponse(std::move(answer));
        },
        FileAnswer(ctx.request(), path, contentTypes));
}

}  // namespace vorlin::web
