// POST /download: the results as one zip file, made with libzip.
#include <zip.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <memory>
#include <set>
#include <vector>

#include "vorlin/protocol/wire.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/private_folder.hpp"
#include "vorlin/web/api/request.hpp"
#include "vorlin/web/api/transfers.hpp"
#include "vorlin/web/http/static_file.hpp"

namespace vorlin::web {
namespace {

namespace key = protocol::key;

// Used twice: the temporary zip is created beside this name in the download folder, and the answer
// offers it to the client as the file name.
constexpr std::string_view kZipName = "vorlin-results.zip";

void Refuse(Context& ctx, int status, const std::string& text) {
    ctx.JsonValue(status, boost::json::object{{key::kError, text}});
}

// One entry of the zip: a result, opened before the archive is made (a name swapped for a pipe
// or a link to a device meanwhile is refused by the open), read from that open file only.
struct Entry {
    std::string name;  // in the zip
    std::string path;  // of the result, for messages
    util::RegularFile file;
    // Each read names its own position, so this is the only read position the entry has.
    std::uint64_t offset = 0;  // next byte to read
    // Set up by WriteZip before libzip can call ReadEntry, which records a failure here and hands
    // it over on ZIP_SOURCE_ERROR.
    zip_error_t error;
};

// libzip's source of one entry's bytes.
zip_int64_t ReadEntry(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    // The pointer WriteZip gave to zip_source_function: the Entry must live until the archive is
    // closed or discarded.
    Entry& e = *static_cast<Entry*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            e.offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // May give fewer bytes than asked for; libzip takes a count of 0 as the end of the
            // entry.
            auto [got, err] = platform::ReadSomeAt(platform::NativeOf(e.file.fd.get()), e.offset,
                                                   static_cast<char*>(data),
                                                   static_cast<std::size_t>(length), e.path);
            if (err) {
                // libzip takes a pair of codes rather than an Error, so whatever the read reported
                // becomes ZIP_ER_READ with EIO.
                zip_error_set(&e.error, ZIP_ER_READ, EIO);
                return -1;
            }
            e.offset += got;
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(e.file.status.size);
            st->mtime = e.file.status.times.modified.tv_sec;
            // libzip reads only the fields whose bits are set here.
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&e.error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;  // the entry is the caller's
        case ZIP_SOURCE_SUPPORTS:
            // The list ends at -1. Seeking is not in it, so libzip reads an entry from front to
            // back.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&e.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Drops an archive without writing it, which is what each early return of WriteZip after the open
// relies on.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Writes the entries into a new zip file at `path` (which libzip replaces whole when it closes).
Error WriteZip(const std::string& path, std::vector<std::unique_ptr<Entry>>& entries) {
    int openError = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(path.c_str(), ZIP_TRUNCATE, &openError));
    if (!archive) {
        zip_error_t error;
        // Without an archive there is no zip_strerror to ask, so the bare code goes through a
        // zip_error_t of its own, released only once its text is copied into the Error.
        zip_error_init_with_code(&error, openError);
        const Error err =
            Error::New(ErrorKind::kIo, "zip " + path + ": " + zip_error_strerror(&error));
        zip_error_fini(&error);
        return err;
    }
    // Takes its text from the archive, so it has to run while the archive is still held.
    const auto failed = [&](const std::string& what) {
        return Error::New(ErrorKind::kIo, "zip " + what + ": " + zip_strerror(archive.get()));
    };
    for (const std::unique_ptr<Entry>& e : entries) {
        zip_error_init(&e->error);
        // Nothing is read yet: libzip keeps the pointer and calls ReadEntry during zip_close.
        zip_source_t* source = zip_source_function(archive.get(), ReadEntry, e.get());
        if (source == nullptr) return failed(e->path);
        const zip_int64_t index =
            zip_file_add(archive.get(), e->name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The source belongs to the caller until zip_file_add succeeds; from then on the
            // archive frees it, and freeing it here as well would be a double free.
            zip_source_free(source);
            return failed(e->path);
        }
        // Pictures are compressed already: stored, they cost no time to pack or unpack.
        if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                     0) != 0)
            return failed(e->path);
    }
    // The entries are read and the file written here, so a result that can't be read shows up as a
    // failure of this call. The archive stays open on failure, for its error text and then for
    // ZipDiscard.
    if (zip_close(archive.get()) != 0) return failed(path);
    archive.release();  // closed: nothing left to discard
    return {};
}

}  // namespace

// Collects the results that can be opened, packs them into a temporary zip, opens that and sends
// it from the open file, whose name is already removed.
void Download(Context& ctx, task::TaskManager& manager, const std::string& cacheDir) {
    auto decoded = DecodeIDList(ctx.request().body());
    if (decoded.err) return Refuse(ctx, 400, decoded.err.Text());

    std::vector<std::unique_ptr<Entry>> entries;
    std::set<std::string> names;
    for (const std::string& id : decoded.value.ids) {
        task::ImagePtr image = manager.GetImage(id);
        // An id without an image or without a result is passed over: of three ids with one
        // unknown, the other two still make a zip.
        if (!image) continue;
        const std::string result = image->CompressedImagePath();
        if (result.empty()) continue;
        util::OpenedRegularFile opened = util::OpenRegularFile(result);
        if (opened.err) {
            log::Warn("download: {}", opened.err.Text());
            continue;
        }
        const std::string base = util::path::native::Base(result);
        std::string name = base;
        // Two results from different folders may share a name. The first a.webp keeps it, the
        // second tries NumberedName(base, 2), then 3 and so on until the insert succeeds; each try
        // starts from `base`, so numbers don't pile up.
        for (int n = 2; !names.insert(name).second; ++n) name = NumberedName(base, n);
        auto entry = std::make_unique<Entry>();
        entry->name = std::move(name);
        entry->path = result;
        entry->file = std::move(opened.file);
        entries.push_back(std::move(entry));
    }
    // Also the answer to an empty id list or a body of null, which decode without an error.
    if (entries.empty()) return Refuse(ctx, 404, "no compressed results among these images");

    const std::string folder = util::JoinFolderEntry(cacheDir, kDownloadFolder);
    Error err = platform::EnsurePrivateFolder(folder);
    Result<util::TempFile> zipFile;
    // From here each step runs only if those before it succeeded, so one place below removes the
    // temporary and answers for them all.
    if (!err) {
        zipFile = util::CreateTempBeside(util::JoinFolderEntry(folder, kZipName));
        err = zipFile.err;
    }
    if (!err) {
        // Our descriptor goes first because libzip works by name and puts a new file there; for
        // the same reason the zip is opened again after WriteZip.
        zipFile.value.CloseFd();
        err = WriteZip(zipFile.value.path(), entries);
    }
    util::OpenedRegularFile zipped;
    if (!err) {
        zipped = util::OpenRegularFile(zipFile.value.path());
        err = zipped.err;
    }
    // Open for sending: the name is not needed any more.
    zipFile.value.Remove();
    // Looked at only after the removal, so a failure goes through it too.
    if (err) {
        log::Error("download: {}", err.Text());
        return Refuse(ctx, err.Is(ErrorKind::kNoSpace) ? 507 : 500, err.Text());
    }
    Response answer = OpenFileAnswer(ctx.request(), std::move(zipped.file), "application/zip");
    // Only an answer that carries the file is marked as an attachment; a text answer goes out as
    // it is.
    if (auto* file = std::get_if<FileResponse>(&answer)) {
        file->set(http::field::content_disposition,
                  "attachment; filename=\"" + std::string(kZipName) + "\"");
        ctx.SetResponse(std::move(*file));
    } else if (auto* failure = std::get_if<StringResponse>(&answer)) {
        ctx.SetResponse(std::move(*failure));
    }
}

}  // namespace vorlin::web
