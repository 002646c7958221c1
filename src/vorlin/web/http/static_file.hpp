#pragma once
// Serving one file from disk as the answer to a GET or HEAD request.
//
// 200 with the whole file streamed from disk (never read whole), Content-Length, Last-Modified
// and Accept-Ranges; the content type from the lookup the caller gives (the HTTP layer knows no
// file formats), or else text/plain when the first bytes look like text and
// application/octet-stream when they do not. Conditional and range requests:
//  - If-Modified-Since not before the file's time (and no If-None-Match): 304;
//  - Range with one byte range: 206 with Content-Range, or 416 with "Content-Range: bytes */size"
//    when the range starts past the end; several ranges or a malformed one: the whole file (200);
//    a range longer than kMaxRangeInMemory is answered with the whole file as well;
//  - If-Range: the range is honoured only when its date equals the file's time (there are no
//    entity tags, so an entity tag never matches).
// Failures: a missing file (or one that is not a regular file) 404 "404 page not found\n", a file
// that may not be read 403 "403 Forbidden\n", anything else 500 "500 Internal Server Error\n",
// each as "text/plain; charset=utf-8" with "X-Content-Type-Options: nosniff".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vorlin/web/http/context.hpp"

namespace vorlin::web {

inline constexpr std::uint64_t kMaxRangeInMemory = 16 << 20;

// The content type of the file at `path` whose first bytes are `head` (up to 512 of them); empty
// when the lookup knows none. An empty lookup knows none.
using ContentTypeLookup = std::function<std::string(std::string_view path, std::string_view head)>;

// The answer to `request` with the file at `path`.
Response FileAnswer(const Request& request, const std::string& path,
                    const ContentTypeLookup& contentTypes);

// Sets that answer on the context.
void ServeFile(Context& ctx, const std::string& path, const ContentTypeLookup& contentTypes);

}  // namespace vorlin::web
