// The thumbnail of a task image, kept apart because it alone needs the image decoders.
#include "vorlin/img/png_encode.hpp"
#include "vorlin/img/thumbnail.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/task/file_ops.hpp"
#include "vorlin/task/task_image.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/path.hpp"

namespace vorlin::task {

Result<std::string> TaskImage::ThumbnailImagePath() {
    std::lock_guard hold(mu_);
    // Once written, the path is trusted without looking at the file again.
    if (std::string known = thumbnailPath(); !known.empty()) return {known, {}};

    // Of the original image, also when the file at Path holds the compressed one.
    auto thumb = img::MakeThumbnail(OriginalImagePath());
    if (thumb.err) return {"", thumb.err};
    Result<std::string> bytes = img::PNGImageToBytes(thumb.value);
    if (bytes.err) return {"", bytes.err};
    const std::string dir = ThumbnailDir();
    if (Error err = MakeFolder(dir)) return {"", err};
    const std::string file = util::path::JoinSlash({dir, EncodeCacheName(Path)});
    if (Error err = util::WriteWholeFile(file, bytes.value)) return {"", err};

    std::lock_guard lock(statusMu_);
    thumbnailPath_ = file;
    return {file, {}};
}

}  // namespace vorlin::task
