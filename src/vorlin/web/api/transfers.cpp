/*
 * Lists folders for the page's picker and takes uploaded images into a per-session folder below
 * the cache folder. An upload passes its name, format and size checks, reserves its bytes against
 * the session's total, is written under a free name and is then handed to the task manager. The
 * totals live in memory, in one UploadSessions object that the upload route's handler holds, and
 * its mutex lets uploads count at the same time. RemoveTransferLeftovers empties the folders on
 * disk, which fits totals that begin at zero.
 */
#include "vorlin/web/api/transfers.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <system_error>

#include "vorlin/protocol/image_format.hpp"
#include "vorlin/protocol/wire.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/environment.hpp"
#include "vorlin/util/platform/private_folder.hpp"
#include "vorlin/web/api/api.hpp"
#include "vorlin/web/http/url.hpp"

namespace vorlin::web {
namespace {

namespace json = boost::json;
namespace key = protocol::key;
namespace route = protocol::route;

// Answers with the error as JSON but, unlike StartWatch, attaches no error line to the context.
// Being void, it can be returned directly, which ends the handler.
void Refuse(Context& ctx, int status, std::string text) {
    ctx.JsonValue(status, json::object{{key::kError, text}});
}

// Image files (by name) directly in `folder`; 0 when it cannot be listed.
std::int64_t ImagesIn(const std::string& folder) {
    auto [entries, err] = platform::ListFolder(folder);
    if (err) return 0;
    return std::count_if(entries.begin(), entries.end(), [](const platform::FolderEntry& e) {
        return e.kind == platform::FolderEntry::Kind::File && util::IsImageFileName(e.name);
    });
}

// Writes `bytes` into `folder` under `name`, or the first free numbered name, whole or not at
// all: a temporary file beside it that is renamed only where nothing is. Returns the path.
Result<std::string> WriteNew(const std::string& folder, const std::string& name,
                             std::string_view bytes) {
    // The temporary file lies in the target folder itself, so the later rename stays within one
    // folder and never has to copy bytes.
    auto [temp, tempErr] = util::CreateTempBeside(util::JoinFolderEntry(folder, name));
    if (tempErr) return {{}, tempErr};
    if (Error err = platform::WriteAll(temp.fd(), bytes, temp.path())) return {{}, err};
    temp.CloseFd();
    constexpr int kNumbers = 10000;
    // The rename itself tests whether a name is free, so two uploads of one name cannot overwrite
    // each other between a check and a move. With "a.png" and "a (2).png" present, n = 1 and n = 2
    // give kExists and n = 3 takes "a (3).png". Any other error ends the search at once.
    for (int n = 1; n <= kNumbers; ++n) {
        std::string path = util::JoinFolderEntry(folder, NumberedName(name, n));
        const Error renamed = platform::RenameNoReplace(temp.path(), path);
        if (renamed.Is(ErrorKind::kExists)) continue;
        if (renamed) return {{}, renamed};
        temp.Keep();
        return {std::move(path), {}};
    }
    return {{}, Error::New(ErrorKind::kExists, "no free name for " + name + " in " + folder)};
}

}  // namespace

bool UploadSessions::Reserve(const std::string& session, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    std::uint64_t& used = used_[session];
    // Written as a subtraction because used + bytes could wrap. limit_ - used cannot, since used
    // grows only past this test and so stays within limit_. With a limit of 1024 MiB and 1000 MiB
    // used, 24 MiB still fits and one byte more is refused.
    if (bytes > limit_ - used) return false;
    used += bytes;
    return true;
}

void UploadSessions::Release(const std::string& session, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    std::uint64_t& used = used_[session];
    // Clamped so that the unsigned total stops at zero instead of wrapping to a huge value, which
    // would break the subtraction in Reserve.
    used -= std::min(used, bytes);
}

bool IsSessionName(std::string_view session) {
    // Upload uses the name as a folder name, so the permitted characters include no separator and
    // no dot: it stays a single path component.
    if (session.size() < 8 || session.size() > 64) return false;
    return std::all_of(session.begin(), session.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

bool IsUploadName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the searched set; built from the plain literal, the
    // view would end before it.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    return !util::IsTempName(name);
}

std::string NumberedName(std::string_view name, int n) {
    if (n <= 1) return std::string(name);
    // The extension of "a.tar.png" is ".png"; a leading dot starts no extension.
    size_t dot = name.rfind('.');
    // Without an extension the number goes at the end: for n = 2, ".png" gives ".png (2)", "a"
    // gives "a (2)" and "a.tar.png" gives "a.tar (2).png".
    if (dot == 0 || dot == std::string_view::npos) dot = name.size();
    return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" +
           std::string(name.substr(dot));
}

void Folders(Context& ctx) {
    const std::optional<std::string> asked = QueryValue(ctx.target().query, protocol::query::kPath);
    // An empty path parameter counts as a missing one.
    std::string path = asked && !asked->empty() ? *asked : platform::HomeFolder();
    if (!util::path::native::IsAbsolute(path))
        return Refuse(ctx, 400, path + ": not an absolute path");
    path = util::path::native::Clean(path);
    auto [entries, err] = platform::ListFolder(path);
    if (err) {
        switch (err.Kind()) {
            case ErrorKind::kNotFound:
                return Refuse(ctx, 404, path + ": does not exist");
            case ErrorKind::kDenied:
                return Refuse(ctx, 403, path + ": permission denied");
            case ErrorKind::kInvalid:
                return Refuse(ctx, 400, path + ": not a folder");
            default:
                return Refuse(ctx, 500, err.Text());
        }
    }
    json::array folders;
    for (const platform::FolderEntry& e : entries) {
        if (e.kind != platform::FolderEntry::Kind::Folder || e.hidden) continue;
        std::string sub = util::JoinFolderEntry(path, e.name);
        // Costs one more folder listing per sub-folder shown. A sub-folder that cannot be listed
        // still appears, with a count of 0.
        const std::int64_t images = ImagesIn(sub);
        folders.push_back(
            json::object{{key::kImages, images}, {key::kName, e.name}, {key::kPath, sub}});
    }
    const std::string parent = util::FolderOf(path);
    json::value parentValue = nullptr;
    // At the root FolderOf gives the path itself, and parent then stays null.
    if (parent != path) parentValue = parent;
    ctx.JsonValue(200, json::object{{key::kFolders, std::move(folders)},
                                    {key::kParent, std::move(parentValue)},
                                    {key::kPath, path}});
}

void Upload(Context& ctx, task::TaskManager& manager, const std::string& cacheDir,
            UploadSessions& sessions) {
    const Target& target = ctx.target();
    const std::string session =
        QueryValue(target.query, protocol::query::kSession).value_or(std::string());
    if (!IsSessionName(session))
        return Refuse(
            ctx, 400,
            "session \"" + session + "\": 8 to 64 letters, digits, \"-\" or \"_\" are expected");
    const std::string name =
        QueryValue(target.query, protocol::query::kName).value_or(std::string());
    if (!IsUploadName(name))
        return Refuse(ctx, 400, "\"" + name + "\": not a file name (a name without a folder)");
    const std::string_view bytes = ctx.request().body();
    if (!util::IsImageFileName(name))
        return Refuse(ctx, 415,
                      name +
                          ": not a PNG, JPEG or GIF image (the name must end in .png, "
                          ".jpg, .jpeg or .gif)");
    if (!protocol::IsCompressible(protocol::SniffImageFormat(bytes)))
        return Refuse(ctx, 415, name + ": not a PNG, JPEG or GIF image");
    if (bytes.size() > kUploadFileLimit)
        return Refuse(ctx, 413, name + ": larger than the upload limit of 64 MiB");
    // Reserved before writing, so that parallel uploads of one session cannot pass the limit
    // together. From here on, a failure has to release the same number of bytes; the refusals
    // above have nothing to give back.
    if (!sessions.Reserve(session, bytes.size()))
        return Refuse(ctx, 413, "upload limit of this session reached");

    const std::string folder =
        util::JoinFolderEntry(util::JoinFolderEntry(cacheDir, kUploadFolder), session);
    Error err = platform::EnsurePrivateFolder(folder);
    Result<std::string> written;
    if (!err) written = WriteNew(folder, name, bytes);
    // Keeps the first error: when the folder could not be prepared, WriteNew never ran and its
    // empty result must not hide that.
    if (!err) err = written.err;
    if (err) {
        sessions.Release(session, bytes.size());
        log::Error("upload {}: {}", name, err.Text());
        return Refuse(ctx, err.Is(ErrorKind::kNoSpace) ? 507 : 500, err.Text());
    }
    // The path written may carry a number, so this one is included, not the name that was asked
    // for. The reservation stays.
    AnswerFiles(ctx, manager.Include({written.value}));
}

void RemoveTransferLeftovers(const std::string& cacheDir, const task::BackupStore& backups) {
    // The uploads' originals go with their folder: their backups would be kept for ever.
    // (Registered paths are cleaned, so the folder is too.)
    backups.DropBackupsBelow(
        util::path::native::Clean(util::JoinFolderEntry(cacheDir, kUploadFolder)));
    for (std::string_view sub : {kUploadFolder, kDownloadFolder}) {
        const std::string folder = util::JoinFolderEntry(cacheDir, sub);
        // With an error code remove_all does not throw: a failure is logged and the next folder is
        // still tried. A folder that does not exist is no error.
        std::error_code ec;
        // A link in its place goes as a link: nothing is removed through it.
        std::filesystem::remove_all(platform::FsPath(folder), ec);
        if (ec) log::Warn("cannot remove {}: {}", folder, ec.message());
    }
}

void AddTransferRoutes(Router& router, task::TaskManager& manager, const std::string& cacheDir) {
    router.Get(std::string(route::kFolders), Folders);
    // Shared because the handler must be copyable and UploadSessions, holding a mutex, is not. The
    // handlers copy cacheDir but only refer to manager, which must outlive the router.
    auto sessions = std::make_shared<UploadSessions>();
    router.Post(
        std::string(route::kUpload),
        [&manager, cacheDir, sessions](Context& ctx) { Upload(ctx, manager, cacheDir, *sessions); },
        Runs::OnWorker, kUploadFileLimit);
    router.Post(std::string(route::kDownload),
                [&manager, cacheDir](Context& ctx) { Download(ctx, manager, cacheDir); });
}

}  // namespace vorlin::web
