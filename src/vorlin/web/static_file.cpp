/*
 * Turns a path on disk into an HTTP response: the whole file, one byte range, a "not modified"
 * answer or an error. FileAnswer opens the file once and takes its status, first bytes and content
 * from that one descriptor, so they agree even if the path is replaced meanwhile. Errors and
 * ranges of limited length are built in memory, while a whole file is handed over as an open file
 * for the server to send. ServeFile puts the result into the request's context.
 */
#include "vorlin/web/static_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "vorlin/img/output_formats.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/text.hpp"
#include "vorlin/util/unique_fd.hpp"
#include "vorlin/web/http_date.hpp"

namespace vorlin::web {
namespace {

namespace beast = boost::beast;

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is required, since tolower is undefined for negative values other
    // than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

StringResponse Failure(const Request& request, int status, std::string body) {
    StringResponse r{static_cast<http::status>(status), request.version()};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

// ENOTDIR means that a parent in the path is not a directory, so nothing exists there and it
// counts as not found.
StringResponse FailureForErrno(const Request& request, int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return Failure(request, 404, "404 page not found\n");
        case EACCES:
        case EPERM:
            return Failure(request, 403, "403 Forbidden\n");
        default:
            return Failure(request, 500, "500 Internal Server Error\n");
    }
}

// An absent field and an empty one look the same to the caller. The view points into the request,
// which must outlive it.
std::string_view Header(const Request& request, http::field field) {
    auto it = request.find(field);
    if (it == request.end()) return {};
    return {it->value().data(), it->value().size()};
}

struct ByteRange {
    std::uint64_t first = 0, last = 0;  // inclusive
};

// The outcome of a Range header: use the whole file, one range, or nothing satisfiable.
struct RangeDecision {
    // `range` has a meaning only when this is Partial.
    enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
    ByteRange range;
};

// Nineteen digits are the limit because 9,999,999,999,999,999,999 still fits in 64 bits, where the
// largest value is 18,446,744,073,709,551,615, so the sum below cannot overflow. Signs and blanks
// are refused.
std::optional<std::uint64_t> ParseNumber(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// A header that cannot be understood is ignored and gives the whole file; only a well-formed range
// outside the file is unsatisfiable. For 1000 bytes, "bytes=200-299" gives 200 to 299,
// "bytes=900-" gives 900 to 999, and "bytes=990-5000" is cut to 990 to 999.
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
        // An empty file has no last byte, and without this check size - 1 would wrap around.
        if (*n == 0 || size == 0) return {RangeDecision::Kind::Unsatisfiable, {}};
        // For 1000 bytes, "-300" starts at 700, while "-5000" asks for more than there is and
        // starts at 0.
        d.range.first = *n >= size ? 0 : size - *n;
        d.range.last = size - 1;
    } else {
        auto first = ParseNumber(left);
        if (!first) return whole;
        std::uint64_t last = size == 0 ? 0 : size - 1;
        if (!right.empty()) {
            auto r = ParseNumber(right);
            // The order is checked before the end is cut to the file, so "500-200" is ignored as
            // malformed, while "1200-1300" on 1000 bytes goes on to be unsatisfiable.
            if (!r || *r < *first) return whole;
            last = std::min(*r, last);
        }
        if (*first >= size) return {RangeDecision::Kind::Unsatisfiable, {}};
        d.range = {*first, last};
    }
    d.kind = RangeDecision::Kind::Partial;
    return d;
}

// Control characters other than the usual blanks and escape rule text out. Bytes from 0x80 up
// pass, so UTF-8 does too, and so does an empty file.
bool LooksLikeText(std::string_view head) {
    for (char ch : head) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
    }
    return true;
}

}  // namespace

// A known extension decides without a look at the content; `head` counts only for other names. The
// text test comes after the signatures because some of them, such as "GIF89a", are themselves
// printable.
std::string ContentTypeFor(std::string_view path, std::string_view head) {
    const std::string ext = Lower(util::path::Extension(path));
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    // Conversion outputs (.webp, .avif, .jxl): the table of output formats says.
    if (std::string_view converted = img::ContentTypeForExtension(ext); !converted.empty())
        return std::string(converted);

    if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF length, which varies and is skipped. The tag compared ends at
    // byte 13, hence the minimum of 14.
    if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP")
        return "image/webp";
    // The first four bytes are the box length and may differ between files, so the comparison
    // starts at byte 4.
    if (head.size() >= 12 && head.substr(4, 8) == "ftypavif") return "image/avif";
    // JPEG XL comes as a bare codestream or in a container. The container's signature starts with
    // zero bytes, so its length of 12 must be given explicitly.
    if (head.starts_with("\xff\x0a") ||
        head.starts_with(std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12)))
        return "image/jxl";
    if (head.starts_with("BM")) return "image/bmp";
    if (LooksLikeText(head)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

Response FileAnswer(const Request& request, const std::string& path) {
    // A named pipe does not hold up the open; it is refused below as not a file.
    util::UniqueFd fd(util::OpenForReadingNoWait(path));
    // errno is read right after the failed open, before another system call can change it.
    if (!fd.valid()) return FailureForErrno(request, errno);
    auto [st, statErr] = platform::StatusOfFd(fd.get(), path);
    if (statErr) return Failure(request, 500, "500 Internal Server Error\n");
    if (!st.regular) return Failure(request, 404, "404 page not found\n");
    const auto size = static_cast<std::uint64_t>(st.size);
    const std::time_t modified = st.times.modified.tv_sec;
    const std::string lastModified = FormatHttpDate(modified);

    // Not modified since the client's copy (whole seconds, as the header carries them).
    if (Header(request, http::field::if_none_match).empty()) {
        // A request with If-None-Match skips this date check, as HTTP gives that field precedence.
        // An absent or unreadable date also leads on to the full answer.
        if (auto since = ParseHttpDate(Header(request, http::field::if_modified_since));
            since && modified <= *since) {
            StringResponse r{http::status::not_modified, request.version()};
            r.set(http::field::last_modified, lastModified);
            return r;
        }
    }

    // The first bytes tell the type of a file without a known extension.
    std::string head(static_cast<size_t>(std::min<std::uint64_t>(size, 512)), '\0');
    if (!util::ReadFileAt(util::NativeOf(fd.get()), 0, head))
        return Failure(request, 500, "500 Internal Server Error\n");
    const std::string contentType = ContentTypeFor(path, head);

    RangeDecision range;
    if (std::string_view rangeHeader = Header(request, http::field::range); !rangeHeader.empty()) {
        std::string_view ifRange = Header(request, http::field::if_range);
        const auto ifRangeDate = ParseHttpDate(ifRange);
        // With If-Range, the range counts only if the date equals the file's exactly; any other
        // value gets the whole file, so a client does not join parts of two versions.
        if (ifRange.empty() || (ifRangeDate && *ifRangeDate == modified))
            range = DecideRange(rangeHeader, size);
    }

    if (range.kind == RangeDecision::Kind::Unsatisfiable) {
        StringResponse r{http::status::range_not_satisfiable, request.version()};
        r.set(http::field::content_range, "bytes */" + std::to_string(size));
        r.prepare_payload();
        return r;
    }
    // Both ends are inclusive, so 200 to 299 is 100 bytes. For a whole file the number means
    // nothing, and the condition below tests the kind first.
    const std::uint64_t partLength = range.range.last - range.range.first + 1;
    // A range longer than kMaxRangeInMemory falls through to the whole file with status 200, which
    // HTTP permits.
    if (range.kind == RangeDecision::Kind::Partial && partLength <= kMaxRangeInMemory) {
        StringResponse r{http::status::partial_content, request.version()};
        r.set(http::field::content_type, contentType);
        r.set(http::field::last_modified, lastModified);
        r.set(http::field::accept_ranges, "bytes");
        r.set(http::field::content_range, "bytes " + std::to_string(range.range.first) + "-" +
                                              std::to_string(range.range.last) + "/" +
                                              std::to_string(size));
        r.body().resize(static_cast<size_t>(partLength));
        if (!util::ReadFileAt(util::NativeOf(fd.get()), range.range.first, r.body()))
            return Failure(request, 500, "500 Internal Server Error\n");
        r.prepare_payload();
        return r;
    }

    FileResponse r{http::status::ok, request.version()};
    r.set(http::field::content_type, contentType);
    r.set(http::field::last_modified, lastModified);
    r.set(http::field::accept_ranges, "bytes");
    beast::file file;
    // Ownership passes from `fd` to `file`. Without the Release, both would close the same
    // descriptor.
    file.native_handle(util::ReleaseToNative(fd.Release()));
    beast::error_code ec;
    r.body().reset(std::move(file), ec);
    if (ec) return Failure(request, 500, "500 Internal Server Error\n");
    // The length comes from the body, which measured the file when it took it over. Setting it
    // here makes WriteResponse leave it as it is.
    r.content_length(r.body().size());
    return r;
}

void ServeFile(Context& ctx, const std::string& path) {
    std::visit(
        [&](auto&& answer) {
            using T = std::decay_t<decltype(answer)>;
            // FileAnswer does not return the variant's empty alternative, but the visitor still
            // has to compile for it.
            if constexpr (!std::is_same_v<T, std::monostate>) ctx.SetResponse(std::move(answer));
        },
        FileAnswer(ctx.request(), path));
}

}  // namespace vorlin::web
