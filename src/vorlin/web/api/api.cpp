#include "vorlin/web/api/api.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <iterator>
#include <memory>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/task/backup_store.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/web/api/content_types.hpp"
#include "vorlin/web/api/request.hpp"
#include "vorlin/web/http/json.hpp"
#include "vorlin/web/http/static_file.hpp"
#include "vorlin/web/http/url.hpp"

namespace vorlin::web {
namespace {

namespace json = boost::json;
namespace key = protocol::key;
namespace route = protocol::route;

// Writes `"key":` (a key needs no escaping).
void AppendKey(std::string& out, std::string_view name) {
    out += '"';
    out += name;
    out += "\":";
}

// {"files":[...]}, `tail` (more members, each after a comma) before the closing brace.
template <typename Append>
void AnswerFiles(Context& ctx, const std::vector<task::ImagePtr>& images, Append append,
                 std::string_view tail = {}) {
    std::string body = "{";
    AppendKey(body, key::kFiles);
    body += '[';
    // Room for the usual object and its path, so that a listing of many images is written
    // without moving what it wrote (room not written to costs no memory).
    body.reserve(body.size() + images.size() * 128 + tail.size());
    for (size_t i = 0; i < images.size(); ++i) {
        if (i > 0) body += ',';
        append(body, *images[i]);
    }
    body += ']';
    body += tail;
    body += '}';
    ctx.Json(200, std::move(body));
}

std::string_view StageName(task::TaskImage::Stage stage) {
    namespace status = protocol::status;
    // No default, so a compiler that checks switches over enums can point out a stage added later.
    switch (stage) {
        case task::TaskImage::Stage::New:
            return status::kNew;
        case task::TaskImage::Stage::Waiting:
            return status::kWaiting;
        case task::TaskImage::Stage::Working:
            return status::kWorking;
        case task::TaskImage::Stage::Compressed:
            return status::kCompressed;
        case task::TaskImage::Stage::Kept:
            return status::kKept;
        case task::TaskImage::Stage::Failed:
            return status::kFailed;
    }
    return status::kNew;
}

}  // namespace

void AnswerFiles(Context& ctx, const std::vector<task::ImagePtr>& images) {
    AnswerFiles(ctx, images, [](std::string& out, const task::TaskImage& image) {
        AppendImageJson(out, image);
    });
}

namespace {

void NotFound(Context& ctx, std::string text) {
    ctx.Status(404);
    ctx.AddError(std::move(text));
}

}  // namespace

namespace {

// One image's object, written directly with its keys in ascending order: listings of thousands
// of images are the server's largest answers. `detail` adds the keys of GET /images?detail=1.
void AppendImageObject(std::string& out, const task::TaskImage& image,
                       const task::TaskImage::Status& status,
                       const task::TaskImage::Progress* detail) {
    out += '{';
    if (status.isCompressed) {
        AppendKey(out, key::kCompressedSize);
        out += fmt::format_int(status.compressedSize).c_str();
        out += ',';
        if (status.distance) {
            AppendKey(out, key::kDistance);
            // The shortest form that reads back, as the event channel writes numbers.
            out += fmt::format("{}", *status.distance);
            out += ',';
        }
    }
    if (detail && !detail->error.empty()) {
        AppendKey(out, key::kError);
        AppendJsonString(out, detail->error);
        out += ',';
    }
    if (detail && detail->stage == task::TaskImage::Stage::Compressed) {
        if (const std::string_view format = protocol::ResultFormatName(detail->format);
            !format.empty()) {
            AppendKey(out, key::kFormat);
            AppendJsonString(out, format);
            out += ',';
        }
    }
    AppendKey(out, key::kId);
    AppendJsonString(out, image.id);
    out += ',';
    AppendKey(out, key::kOriginalSize);
    out += fmt::format_int(image.originalSize).c_str();
    out += ',';
    AppendKey(out, key::kPath);
    AppendJsonString(out, image.path);
    if (detail) {
        out += ',';
        AppendKey(out, key::kStatus);
        AppendJsonString(out, StageName(detail->stage));
    }
    out += '}';
}

}  // namespace

void AppendImageJson(std::string& out, const task::TaskImage& image) {
    AppendImageObject(out, image, image.Snapshot(), nullptr);
}

void AppendImageDetailJson(std::string& out, const task::TaskImage& image) {
    const task::TaskImage::Progress progress = image.CurrentProgress();
    AppendImageObject(out, image, progress.status, &progress);
}

void Include(Context& ctx, task::TaskManager& manager) {
    const bool listsUnder =
        QueryValue(ctx.target().query, protocol::query::kListing) == protocol::query::kListingUnder;
    const bool queue = listsUnder && QueryValue(ctx.target().query, protocol::query::kCompress) ==
                                         protocol::query::kCompressOn;
    // Asked to queue too, the body carries the option as POST /compress's does.
    auto decoded = queue ? DecodePathsAndOption(ctx.request().body()) : [&] {
        auto paths = DecodePathList(ctx.request().body());
        return Result<PathsAndOption>{{std::move(paths.value.paths), {}}, paths.err};
    }();
    if (!Decoded(ctx, decoded)) return;
    std::vector<task::ImagePtr> added = manager.Include(decoded.value.paths);
    if (!listsUnder) return AnswerFiles(ctx, added);
    // Every image under the paths, registered now or before: a client that lists what it
    // included needs no second listing of the whole library. Marked, so that it can tell this
    // answer from a server's that does not know the query.
    added.clear();
    std::vector<std::string> roots;
    for (const std::string& p : decoded.value.paths)
        if (!p.empty()) roots.push_back(util::path::native::Clean(p));
    std::vector<task::ImagePtr> under;
    for (const task::ImagePtr& image : *manager.ImagesView()) {
        for (const std::string& root : roots) {
            if (util::path::native::IsUnder(image->path, root)) {
                under.push_back(image);
                break;
            }
        }
    }
    std::string tail = ",";
    AppendKey(tail, key::kListing);
    AppendJsonString(tail, protocol::query::kListingUnder);
    std::vector<std::string> ids;
    if (queue) {
        // What the listing shows as not compressed is what is queued: the IDs the client would
        // have sent (unless another client's compression ends in between, as ever).
        for (const task::ImagePtr& image : under)
            if (!image->IsCompressed()) ids.push_back(image->id);
        tail += ",";
        AppendKey(tail, key::kQueued);
        tail += "true";
    }
    AnswerFiles(
        ctx, under,
        [](std::string& out, const task::TaskImage& image) { AppendImageJson(out, image); }, tail);
    // Queued once the listing is made (a known result taken first would show as compressed in
    // it) and before it goes out, so that the checks run while the client reads it.
    if (!ids.empty())
        manager.Compress(ids, std::make_shared<const task::Option>(decoded.value.option));
}

void RegisterImages(Context& ctx, task::TaskManager& manager) {
    // Only this exact value selects the long form; any other gives the short listing. What
    // ImagesView returns lives until the end of the whole call expression, so it is still there
    // while the list is written.
    if (QueryValue(ctx.target().query, protocol::query::kDetail) == protocol::query::kDetailOn)
        return AnswerFiles(ctx, *manager.ImagesView(), AppendImageDetailJson);
    AnswerFiles(ctx, *manager.ImagesView());
}

void Compress(Context& ctx, task::TaskManager& manager) {
    auto decoded = DecodeIDsAndOption(ctx.request().body());
    if (!Decoded(ctx, decoded)) return;
    // One shared, immutable option serves all ids of the request. The answer is a bare
    // acknowledgement and carries no result for single images.
    manager.Compress(decoded.value.ids, std::make_shared<const task::Option>(decoded.value.option));
    ctx.JsonValue(200, json::object{{key::kAck, true}});
}

void Remove(Context& ctx, task::TaskManager& manager) {
    auto decoded = DecodeIDList(ctx.request().body());
    if (!Decoded(ctx, decoded)) return;
    manager.Remove(decoded.value.ids);
    ctx.JsonValue(200, json::object{{key::kSuccess, true}});
}

void Restore(Context& ctx, task::TaskManager& manager) {
    auto decoded = DecodeRestoreRequest(ctx.request().body());
    if (!Decoded(ctx, decoded)) return;
    // The flag picks SetAside; without it Refuse applies to all ids of the request.
    manager.Restore(decoded.value.ids, decoded.value.moveEditsAside
                                           ? task::TaskImage::OnEdited::SetAside
                                           : task::TaskImage::OnEdited::Refuse);
    ctx.JsonValue(200, json::object{{key::kSuccess, true}});
}

void ListKept(Context& ctx, task::TaskManager& manager) {
    // Stays an empty array, not a missing key, when no backup is kept.
    json::array kept;
    for (const task::KeptBackup& k : manager.Backups().ListKept())
        kept.push_back(json::object{{key::kId, k.id},
                                    {key::kModified, k.modifiedSeconds},
                                    {key::kPath, k.imagePath},
                                    {key::kSize, k.size}});
    ctx.JsonValue(200, json::object{{key::kKept, std::move(kept)}});
}

void RestoreKept(Context& ctx, task::TaskManager& manager) {
    auto decoded = DecodeIDList(ctx.request().body());
    if (!Decoded(ctx, decoded)) return;
    json::array restored;
    json::array failed;
    // Ids are handled one by one: a failure is recorded with its text and the rest still run, so
    // the status is 200 even when all of them fail. An id given twice is tried twice.
    for (const std::string& id : decoded.value.ids) {
        auto [to, err] = manager.Backups().RestoreKept(id);
        if (err)
            failed.push_back(json::object{{key::kError, err.Text()}, {key::kId, id}});
        else
            restored.push_back(json::object{{key::kId, id}, {key::kPath, to}});
    }
    ctx.JsonValue(200, json::object{{key::kFailed, std::move(failed)},
                                    {key::kRestored, std::move(restored)}});
}

void Image(Context& ctx, task::TaskManager& manager, util::MemoryBudget& thumbnailBudget) {
    const std::string type = ctx.Param("type");
    task::ImagePtr image = manager.GetImage(ctx.Param("id"));
    // Checked before the type, so an unknown id gives this answer whatever type was asked for.
    if (!image) return NotFound(ctx, "image not found");

    if (type == route::kOriginal)
        return ServeFile(ctx, image->OriginalImagePath(), ImageContentType);
    if (type == route::kThumbnail) {
        auto [thumbnail, err] = image->ThumbnailImagePath(thumbnailBudget);
        if (!err) return ServeFile(ctx, thumbnail, ImageContentType);
        // The front-end still gets a picture: the full original.
        const std::string original = image->OriginalImagePath();
        // The reason goes to the log alone; the request itself gets no error line for it.
        log::Warn("thumbnail {} {}", original, err.Text());
        return ServeFile(ctx, original, ImageContentType);
    }
    if (type == route::kCompressed) {
        const std::string compressed = image->CompressedImagePath();
        // An empty path stands for an image without a compressed version, which is a 404 and not a
        // fallback to the original.
        if (compressed.empty()) return NotFound(ctx, "image not compressed");
        return ServeFile(ctx, compressed, ImageContentType);
    }
    NotFound(ctx, "unknown image type");
}

}  // namespace vorlin::web
