// The thumbnail of a task image, kept apart because it alone needs the image decoders.
#include "vorlin/img/png_encode.hpp"
#include "vorlin/img/thumbnail.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/task/task_image.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/private_folder.hpp"

namespace vorlin::task {

Result<std::string> TaskImage::ThumbnailImagePath(util::MemoryBudget& budget) {
    std::lock_guard hold(mu_);
    // Once written, the path is trusted without looking at the file again.
    if (std::string known = thumbnailPath(); !known.empty()) return {known, {}};

    // Of the original image, also when the file at path holds the compressed one.
    auto thumb = img::MakeThumbnail(OriginalImagePath(), budget);
    if (thumb.err) return {"", thumb.err};
    Result<std::string> bytes = img::PNGImageToBytes(thumb.value);
    if (bytes.err) return {"", bytes.err};
    // A thumbnail folder someone else could reach is refused: nothing is written there, and the
    // caller serves the original instead.
    const std::string dir = backups().ThumbnailDir();
    if (Error err = platform::EnsurePrivateFolder(dir)) return {"", err};
    const std::string file = util::path::JoinSlash({dir, EncodeCacheName(path)});
    // Renamed into place: a link planted under the name is replaced, never written through.
    if (Error err = util::WriteFileAtomic(file, bytes.value, false)) return {"", err};

    std::lock_guard lock(statusMu_);
    thumbnailPath_ = file;
    return {file, {}};
}

}  // namespace vorlin::task
