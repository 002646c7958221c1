#pragma once
// The names both ends of the HTTP interface and the event channel spell: routes, JSON keys, event
// kinds and the error codes events carry. The server registers and writes these; the command line
// asks for and reads them.

#include <string>
#include <string_view>

namespace vorlin::protocol {

namespace route {
inline constexpr std::string_view kEvents = "/ws";  // the event channel (WebSocket)
inline constexpr std::string_view kInfo = "/info";
inline constexpr std::string_view kInclude = "/include";
inline constexpr std::string_view kRemove = "/remove";
inline constexpr std::string_view kRestore = "/restore";
inline constexpr std::string_view kCompress = "/compress";
inline constexpr std::string_view kImages = "/images";
inline constexpr std::string_view kImage = "/image/:id/:type";
inline constexpr std::string_view kKept = "/kept";
inline constexpr std::string_view kKeptRestore = "/kept/restore";

// The :type values of kImage.
inline constexpr std::string_view kOriginal = "original";
inline constexpr std::string_view kThumbnail = "thumbnail";
inline constexpr std::string_view kCompressed = "compressed";

// kImage with its segments filled in; `id` must already be escaped as one path segment.
inline std::string ImageTarget(std::string_view id, std::string_view type) {
    std::string target(kImage.substr(0, kImage.find(':')));
    target.append(id).append("/").append(type);
    return target;
}
}  // namespace route

namespace key {
// Requests.
inline constexpr std::string_view kPaths = "paths";
inline constexpr std::string_view kIds = "ids";
inline constexpr std::string_view kOption = "option";
inline constexpr std::string_view kOutputDir = "outputDir";  // in "option"
inline constexpr std::string_view kFormat = "format";        // in "option"
inline constexpr std::string_view kKeepDates = "keepDates";  // in "option"
inline constexpr std::string_view kMeasure = "measure";      // in "option"
inline constexpr std::string_view kMoveEditsAside = "moveEditsAside";
// Answers.
inline constexpr std::string_view kAck = "ack";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kOriginalSize = "originalSize";
inline constexpr std::string_view kCompressedSize = "compressedSize";
// The result's butteraugli distance from its original (with the option's "measure").
inline constexpr std::string_view kDistance = "distance";
inline constexpr std::string_view kKept = "kept";
inline constexpr std::string_view kModified = "modified";
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kRestored = "restored";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kError = "error";
// Event channel messages: {"kind":...,"payload":{...}}.
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kPayload = "payload";
inline constexpr std::string_view kEventCompressedSize = "compressed_size";
}  // namespace key

namespace event {
// Payloads: start {"id"}, success {"compressed_size","id"} (and "distance" when measured),
// failure {"error","id"}.
inline constexpr std::string_view kCompressStart = "COMPRESS_START";
inline constexpr std::string_view kCompressSuccess = "COMPRESS_SUCCESS";
inline constexpr std::string_view kCompressFailed = "COMPRESS_FAILED";
}  // namespace event

// The "error" of a failed compression's event, besides the texts of other failures.
namespace error {
inline constexpr std::string_view kCompressLarger = "COMPRESS_LARGER";
inline constexpr std::string_view kCompressFailed = "COMPRESS_FAILED";
inline constexpr std::string_view kCompressFileFailed = "COMPRESS_FILE_FAILED";
}  // namespace error

}  // namespace vorlin::protocol
