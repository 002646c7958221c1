#pragma once
// The names both ends of the HTTP interface and the event channel spell: routes, JSON keys, event
// kinds and the error codes events carry. The server registers and writes these; the command line
// asks for and reads them.

#include <string>
#include <string_view>

#include "vorlin/protocol/image_format.hpp"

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
// Watched folders: POST starts watches, GET lists them; kWatchStop ends them.
inline constexpr std::string_view kWatch = "/watch";
inline constexpr std::string_view kWatchStop = "/watch/stop";

// The page (served only with vorlin_ui=1 and an access token). Its own files live under kPage:
// kPageRoot is its start, kPage + "/" + a file's name any of its files.
inline constexpr std::string_view kPage = "/app";
inline constexpr std::string_view kPageRoot = "/app/";
// The page's file transfers (only while the page is served).
inline constexpr std::string_view kFolders = "/folders";
inline constexpr std::string_view kUpload = "/upload";
inline constexpr std::string_view kDownload = "/download";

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
inline constexpr std::string_view kForce = "force";          // in "option"
// In "option": {"distance": D}, the quality target (the key kDistance below).
inline constexpr std::string_view kQuality = "quality";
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
// Details of GET /images?detail=1, besides the listing's own keys.
inline constexpr std::string_view kStatus = "status";
// GET /folders: {"folders":[{"images","name","path"}...],"parent","path"}.
inline constexpr std::string_view kFolders = "folders";
inline constexpr std::string_view kImages = "images";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kParent = "parent";
// Event channel messages: {"kind":...,"payload":{...}}.
// Watched folders: {"watches":[{"id","option":{...},"path"}...]}; "watch" the ID in events.
inline constexpr std::string_view kWatches = "watches";
inline constexpr std::string_view kWatch = "watch";
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kPayload = "payload";
inline constexpr std::string_view kEventCompressedSize = "compressed_size";
inline constexpr std::string_view kResults = "results";  // event::kCompressKnown's list
// POST /include?listing=under answers {"files":[...],"listing":"under"}, with "queued":true when
// query::kCompress queued the listed images that were not compressed.
inline constexpr std::string_view kListing = "listing";
inline constexpr std::string_view kQueued = "queued";
}  // namespace key

// The page's address as the command line opens it: kPageRoot, then a fragment (which the browser
// never sends) of these parameters, each percent-encoded: the access token and the page's
// defaults for its compression option.
namespace fragment {
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kOut = "out";              // the output folder
inline constexpr std::string_view kFormat = "format";        // as the option's "format"
inline constexpr std::string_view kKeepDates = "keepDates";  // "1": the option's keepDates
}  // namespace fragment

// Query parameters.
namespace query {
inline constexpr std::string_view kDetail = "detail";  // GET /images: "1" adds the details
inline constexpr std::string_view kDetailOn = "1";
// POST /include: kListingUnder answers every image under the paths, as GET /images lists them,
// instead of the ones registered now.
inline constexpr std::string_view kListing = "listing";
inline constexpr std::string_view kListingUnder = "under";
// POST /include?listing=under: kCompressOn also queues the listed images that are not
// compressed, as POST /compress would with their IDs and the body's "option".
inline constexpr std::string_view kCompress = "compress";
inline constexpr std::string_view kCompressOn = "1";
inline constexpr std::string_view kEvents = "events";    // /ws: the extra kinds a client wants
inline constexpr std::string_view kToken = "token";      // /ws: the access token
inline constexpr std::string_view kPath = "path";        // GET /folders
inline constexpr std::string_view kSession = "session";  // POST /upload
inline constexpr std::string_view kName = "name";        // POST /upload
}  // namespace query

// The "status" of an image in GET /images?detail=1.
namespace status {
inline constexpr std::string_view kNew = "new";  // registered, not queued, no outcome yet
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kWorking = "working";
inline constexpr std::string_view kCompressed = "compressed";
inline constexpr std::string_view kKept = "kept";  // no smaller result: the image stays as it was
inline constexpr std::string_view kFailed = "failed";
}  // namespace status

// The "format" of a compressed image's result in GET /images?detail=1: "png", "jpeg", "gif",
// "webp", "avif" or "jxl"; empty for a format no result has.
constexpr std::string_view ResultFormatName(ImageFormat format) {
    // ImageFormatName's names, but JPEG spelled out; no result is ever BMP.
    if (format == ImageFormat::Jpeg) return "jpeg";
    if (format == ImageFormat::Bmp) return "";
    return ImageFormatName(format);
}

namespace event {
// Payloads: start {"id"}, success {"compressed_size","id"} (and "distance" when measured),
// failure {"error","id"}.
inline constexpr std::string_view kCompressStart = "COMPRESS_START";
inline constexpr std::string_view kCompressSuccess = "COMPRESS_SUCCESS";
inline constexpr std::string_view kCompressFailed = "COMPRESS_FAILED";

// The library's changes, sent only to clients that asked for them (kLibraryEvents in the
// handshake's query "events"), whichever client made the change.
inline constexpr std::string_view kLibraryEvents = "library";
// {"files":[...]}: the images an include registered, as the /include answer lists them.
inline constexpr std::string_view kImagesAdded = "IMAGES_ADDED";
// {"ids":[...]}: the images a removal unregistered.
inline constexpr std::string_view kImagesRemoved = "IMAGES_REMOVED";
// {"ids":[...]}: the images a restore brought back or took out of the queue.
inline constexpr std::string_view kImagesRestored = "IMAGES_RESTORED";
// {"ids":[...]}: the images a compress request queued.
inline constexpr std::string_view kCompressQueued = "COMPRESS_QUEUED";

// What watched folders do, sent only to clients that asked for it (kWatchEvents in "events").
inline constexpr std::string_view kWatchEvents = "watch";
// {"files":[...],"watch"}: the images a watch registered or found changed and queues, as the
// /include answer lists them, before any of their starts.
inline constexpr std::string_view kWatchQueued = "WATCH_QUEUED";
// {"error","id","path"}: a watch that ended by itself (its folder removed or renamed).
inline constexpr std::string_view kWatchEnded = "WATCH_ENDED";
// Known results, sent only to clients that asked for them (kUnchangedEvents in "events").
inline constexpr std::string_view kUnchangedEvents = "unchanged";
// {"id"}: the image's compression took the result its output folder already held (the same
// original with the same option made it); comes between its start and its success.
inline constexpr std::string_view kCompressUnchanged = "COMPRESS_UNCHANGED";
// Runs of known results as one message each, for clients that asked (kKnownEvents in "events"):
// such a client receives no start, unchanged or success of the images a run lists.
inline constexpr std::string_view kKnownEvents = "known";
// {"results":[{"compressed_size","id"}...]} ("distance" too when measured): the known results
// taken in one run, in their order.
inline constexpr std::string_view kCompressKnown = "COMPRESS_KNOWN";
}  // namespace event

// The "error" of a failed compression's event, besides the texts of other failures.
namespace error {
inline constexpr std::string_view kCompressLarger = "COMPRESS_LARGER";
inline constexpr std::string_view kCompressFailed = "COMPRESS_FAILED";
inline constexpr std::string_view kCompressFileFailed = "COMPRESS_FILE_FAILED";
}  // namespace error

}  // namespace vorlin::protocol
