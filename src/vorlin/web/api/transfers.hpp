#pragma once
// The page's file transfers, routes only while the page is served: GET /folders (a folder's
// sub-folders, to pick what to include), POST /upload (a file into the cache folder, then
// included) and POST /download (results as one zip file). Built where libzip is
// (VORLIN_PAGE_TRANSFERS); without it AddTransferRoutes adds nothing, the paths stay unknown, and
// only AddTransferRoutes and RemoveTransferLeftovers exist.
//
// Answers are JSON as every other endpoint's; a refusal is {"error":"<text>"} with its status.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "vorlin/task/task_manager.hpp"
#include "vorlin/util/error.hpp"
#include "vorlin/web/http/context.hpp"
#include "vorlin/web/http/router.hpp"

namespace vorlin::web {

// The most one upload may hold (the route's body limit), and all uploads of one session.
inline constexpr std::uint64_t kUploadFileLimit = 64ull << 20;
inline constexpr std::uint64_t kUploadSessionLimit = 1ull << 30;

// The folders below the cache folder that uploads and downloads use.
inline constexpr std::string_view kUploadFolder = "upload";
inline constexpr std::string_view kDownloadFolder = "download";

// Adds the three routes; uploads and downloads go below `cacheDir`.
void AddTransferRoutes(Router& router, task::TaskManager& manager, const std::string& cacheDir);

// Removes what uploads and downloads of an earlier run left in `cacheDir`: the upload folders
// (uploaded files live for one run of the server) with the backups of uploads compressed in place,
// and unfinished zip files. Called at start, by the cache folder's owner, before any image is
// registered.
void RemoveTransferLeftovers(const std::string& cacheDir, const task::BackupStore& backups);

// GET /folders?path=<absolute path> (none: the user's home folder):
// {"folders":[{"images","name","path"}...],"parent","path"} with the sub-folders sorted by name,
// hidden ones and links left out, "images" the image files (by name) directly in each, "parent"
// null at the root. Refusals: 400 "<path>: not a folder" (also "<path>: not an absolute path"),
// 404 "<path>: does not exist", 403 "<path>: permission denied".
void Folders(Context& ctx);

// What the sessions of the page have uploaded, counted against kUploadSessionLimit.
class UploadSessions {
  public:
    explicit UploadSessions(std::uint64_t limit = kUploadSessionLimit) : limit_(limit) {}
    // Counts `bytes` for `session`; false, counting nothing, when that would pass the limit.
    bool Reserve(const std::string& session, std::uint64_t bytes);
    // Takes back bytes that were not written after all.
    void Release(const std::string& session, std::uint64_t bytes);

  private:
    const std::uint64_t limit_;
    std::mutex mu_;
    std::map<std::string, std::uint64_t> used_;
};

// Whether `session` names an upload session: 8 to 64 of A-Z, a-z, 0-9, "-" and "_".
bool IsSessionName(std::string_view session);
// Whether `name` can name an uploaded file: a base name (no "/", "\" or NUL, not "." or "..",
// at most 255 bytes, not one of the server's temporary names).
bool IsUploadName(std::string_view name);
// `name` with " (n)" before its extension for n > 1 ("a.png", 2: "a (2).png").
std::string NumberedName(std::string_view name, int n);

// POST /upload?session=<id>&name=<base name>, the body the file's bytes: written into
// <cacheDir>/upload/<session>/ whole or not at all under `name` or, when that is taken, the
// first free numbered name, then included; answers as /include does ({"files":[...]}).
// Refusals: 400 for a bad session or name, 415 "<name>: not a PNG, JPEG or GIF image" (by the
// first bytes, or by a name without an image extension, which the scan would pass over), 413
// "upload limit of this session reached".
void Upload(Context& ctx, task::TaskManager& manager, const std::string& cacheDir,
            UploadSessions& sessions);

// POST /download {"ids":[...]}: application/zip "vorlin-results.zip" with the compressed result
// of each listed image that has one, named by the result's base name (a clash numbered as
// NumberedName does), made in <cacheDir>/download and removed as soon as it is open for
// sending. 404 "no compressed results among these images" when none has one.
void Download(Context& ctx, task::TaskManager& manager, const std::string& cacheDir);

}  // namespace vorlin::web
