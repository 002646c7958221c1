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
#include <utility>
#include <vector>

#include "vorlin/util/files.hpp"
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

// A file held in memory (built into the program), answered to a GET or HEAD request: 200 with
// `bytes`, `contentType`, "Cache-Control: no-cache" (the client asks again each time and gets
// 304 while its copy is current), the entity tag `etag` (quoted) and the `extra` fields; 304 with
// the same fields and no body when If-None-Match names `etag` (or is "*").
StringResponse MemoryFileAnswer(const Request& request, std::string_view bytes,
                                std::string_view contentType, std::string_view etag,
                                const std::vector<std::pair<std::string, std::string>>& extra);

// The whole of an open regular file as a 200 answer of `contentType`, streamed from it as it is
// sent (the file may have lost its name already).
Response OpenFileAnswer(const Request& request, util::RegularFile file,
                        std::string_view contentType);

}  // namespace vorlin::web
