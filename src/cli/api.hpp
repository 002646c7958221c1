#pragma once
// The server's JSON endpoints as typed calls, and the texts they exchange: request bodies, image
// listings and the events of the event channel.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/failure.hpp"
#include "cli/link.hpp"

namespace vorlin::cli {

// One registered image as the server lists it.
struct ImageInfo {
    std::string id;
    std::string path;
    std::int64_t originalSize = 0;
    std::optional<std::int64_t> compressedSize;  // set while the image is compressed
};

// Known: a known result taken, its start, unchanged and success at once (compressedSize and
// distance as Success has them).
enum class EventKind { Start, Success, Failed, Unchanged, Known };

// One compression event.
struct ServerEvent {
    EventKind kind = EventKind::Start;
    std::string id;
    std::int64_t compressedSize = 0;  // Success
    std::string error;                // Failed: "COMPRESS_LARGER", "COMPRESS_FAILED", ...
    std::string cause;  // Failed: why, from the log of a server vorlin started (never sent)
    std::optional<double> distance;  // Success, when measured
};

// The compression options of one request.
struct CompressOptions {
    std::string outputDir;   // empty: in place
    std::string format;      // empty: the image's own format
    bool keepDates = false;  // results get the originals' access and modification times
    bool measure = false;    // each result is measured against its original
    bool force = false;      // compress again where the output folder holds a known result
    std::optional<double> distance =
        std::nullopt;  // the quality target: the smallest result within it
};

// An original the server kept aside (no image owns it any more).
struct KeptOriginal {
    std::string id;
    std::string path;  // where it lived
    std::int64_t size = 0;
};
// Where a kept original went, or why it could not.
struct KeptRestored {
    std::string id;
    std::string path;   // set when restored
    std::string error;  // set when not
};

// What watched folders report to a client that asked (the "watch" events).
struct WatchEvent {
    enum class Kind { Queued, Ended };
    Kind kind = Kind::Queued;
    std::string watch;              // the watch's ID
    std::vector<ImageInfo> images;  // Queued: the images it queues
    std::string path, error;        // Ended: the folder and why
};
// A watch the server keeps.
struct WatchInfo {
    std::string id;
    std::string path;
};

// {"files":[...]}; nothing when the text is not such a listing.
std::optional<std::vector<ImageInfo>> ParseImageList(std::string_view body);
// The compression events one message of the event channel brings, in their order: the one it
// is, or for a run of known results (event::kCompressKnown) a Known event for each of its
// images; none for anything that is not a compression event.
std::vector<ServerEvent> ParseEvents(std::string_view message);

// One message of the event channel; nothing for anything that is not a watch event.
std::optional<WatchEvent> ParseWatchEvent(std::string_view message);

std::string PathsBody(const std::vector<std::string>& paths);
std::string IdsBody(const std::vector<std::string>& ids);
std::string CompressBody(const std::vector<std::string>& ids, const CompressOptions& options);
std::string PathsAndOptionBody(const std::vector<std::string>& paths,
                               const CompressOptions& options);

class Api {
  public:
    Api() = default;  // talks to no server; only to be assigned one that does
    explicit Api(ServerLink& link) : link_(&link) {}

    ServerLink& link() { return *link_; }

    // GET /info answers {"ack":true}.
    asio::awaitable<Error> Info(std::chrono::seconds timeout = 300s);
    // Registers the images under the paths (already registered ones stay as they are).
    asio::awaitable<Error> Include(const std::vector<std::string>& paths);
    // Registers the images under the paths and returns every image under them (registered now
    // or before), as Images() lists them; nothing when the server answers with the images
    // registered now only (it does not know the query). With `queue`, the server is also asked
    // to queue the listed images that are not compressed with that option, as Compress would;
    // `queued` says whether it did (a server that does not know the ask leaves that to us).
    struct Listing {
        std::vector<ImageInfo> images;
        bool queued = false;
    };
    asio::awaitable<Result<std::optional<Listing>>> IncludeListing(
        const std::vector<std::string>& paths, const CompressOptions* queue = nullptr);
    // Every registered image.
    asio::awaitable<Result<std::vector<ImageInfo>>> Images();
    // Queues the images; `ids` must not be empty (an empty list means every image).
    asio::awaitable<Error> Compress(const std::vector<std::string>& ids,
                                    const CompressOptions& options);
    // `moveEditsAside`: an image whose result was changed since gets its original back all the
    // same, the changed file beside it.
    asio::awaitable<Error> Restore(const std::vector<std::string>& ids, bool moveEditsAside);
    asio::awaitable<Result<std::vector<KeptOriginal>>> Kept();
    asio::awaitable<Result<std::vector<KeptRestored>>> RestoreKept(
        const std::vector<std::string>& ids);
    // Watches the folders; a refusal says the server's reason.
    asio::awaitable<Result<std::vector<WatchInfo>>> Watch(const std::vector<std::string>& paths,
                                                          const CompressOptions& options);
    // Ends the watches.
    asio::awaitable<Error> StopWatching(const std::vector<std::string>& ids);
    // The thumbnail's bytes and content type.
    asio::awaitable<Result<HttpAnswer>> Thumbnail(const std::string& id);

  private:
    asio::awaitable<Result<HttpAnswer>> Call(beast::http::verb method, std::string target,
                                             std::string body, std::chrono::seconds timeout);

    ServerLink* link_ = nullptr;
};

}  // namespace vorlin::cli
