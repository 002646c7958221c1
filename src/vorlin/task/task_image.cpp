#include "vorlin/task/task_image.hpp"

#include <atomic>

#include "vorlin/cfg/cfg.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/recipes.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/task/errors.hpp"
#include "vorlin/task/file_ops.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/path.hpp"

namespace vorlin::task {
namespace {

std::atomic<std::int64_t> _uuid{0};

// Runs the recipe that fits the detected format, or the WebP conversion the option asks for. (The
// recipes make relative paths absolute for the tools themselves.)
Error RunRecipe(const std::string& format, const Option& option, const std::string& in,
                const std::string& out) {
    if (!option.Format.empty())
        return img::CompressWebp(in, out, option.Format == kFormatWebpLossless).err;
    if (format == "gif") return img::Gifsicle(in, out).err;
    if (format == "jpg") return img::Cjpeg(in, out).err;
    return img::CompressPng(in, out).err;
}

}  // namespace

TaskImage::TaskImage(std::string id, std::string path, std::int64_t originalSize)
    : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}

ImagePtr NewTaskImage(std::string path, std::int64_t size) {
    const std::int64_t id = _uuid.fetch_add(1) + 1;
    return std::make_shared<TaskImage>(std::to_string(id), std::move(path), size);
}

std::string BackupDir() {
    return util::path::JoinSlash({cfg::CFG.CacheDir, "backup"});
}

std::string ThumbnailDir() {
    return util::path::JoinSlash({cfg::CFG.CacheDir, "thumbnail"});
}

// The pair is read from one word, so a listing of many images takes no lock per image and never
// sees one value from before a change and the other from after it.
TaskImage::Status TaskImage::Snapshot() const {
    const std::uint64_t word = published_.load(std::memory_order_acquire);
    return {(word & 1) != 0, static_cast<std::int64_t>(word >> 1)};
}

bool TaskImage::IsCompressed() const {
    return Snapshot().IsCompressed;
}

std::int64_t TaskImage::CompressedSize() const {
    return Snapshot().CompressedSize;
}

void TaskImage::publishStatusLocked() {
    const auto size = static_cast<std::uint64_t>(compressedSize_ < 0 ? 0 : compressedSize_);
    published_.store(size << 1 | (isCompressed_ ? 1u : 0u), std::memory_order_release);
}

std::shared_ptr<const Option> TaskImage::option() const {
    std::lock_guard lock(statusMu_);
    return option_;
}

void TaskImage::SetOption(std::shared_ptr<const Option> option) {
    std::lock_guard lock(statusMu_);
    option_ = std::move(option);
}

std::string TaskImage::backupPath() const {
    std::lock_guard lock(statusMu_);
    return backupPath_;
}

std::string TaskImage::thumbnailPath() const {
    std::lock_guard lock(statusMu_);
    return thumbnailPath_;
}

Placement TaskImage::effectivePlacementLocked() const {
    if (isCompressed_ || !backupPath_.empty()) return applied_;
    return PlaceFor(Path, option_);
}

Placement TaskImage::effectivePlacement() const {
    std::lock_guard lock(statusMu_);
    return effectivePlacementLocked();
}

std::string TaskImage::OutputPath() const {
    return effectivePlacement().output;
}

std::string TaskImage::OriginalImagePath() const {
    std::lock_guard lock(statusMu_);
    // A held backup is the sure copy of the original: while compressed in place, while a tool is
    // rewriting the file at Path, and after copying it back failed.
    if (!backupPath_.empty() && applied_.replacing) return backupPath_;
    return Path;
}

std::string TaskImage::CompressedImagePath() const {
    std::lock_guard lock(statusMu_);
    return isCompressed_ ? applied_.output : std::string();
}

bool TaskImage::isReplacing() const {
    return effectivePlacement().replacing;
}

bool TaskImage::isReplacingWithDifferentFormat() const {
    return effectivePlacement().differentFormat;
}

Error TaskImage::backup(const Placement& placement) {
    const std::string dir = BackupDir();
    if (Error err = MakeFolder(dir)) return err;
    const std::string file = util::path::JoinSlash({dir, EncodeCacheName(Path)});
    if (Error err = util::CopyFile(Path, file)) return err;
    std::lock_guard lock(statusMu_);
    backupPath_ = file;
    applied_ = placement;
    return {};
}

Error TaskImage::unbackup(const Placement& placement) {
    const std::string held = backupPath();
    if (held.empty()) return errorNoBackup;
    if (Error err = util::CopyFile(held, Path)) return err;
    Error removed = DeleteFile(held);
    {
        std::lock_guard lock(statusMu_);
        backupPath_.clear();
    }
    if (placement.differentFormat) DeleteFile(placement.output);
    return removed;
}

Error TaskImage::Compress() {
    std::lock_guard hold(mu_);
    if (retired_) return errorImageRemoved;
    Placement held;
    bool holdsBackup = false;
    std::shared_ptr<const Option> option;
    {
        std::lock_guard lock(statusMu_);
        if (isCompressed_) return errorAlreadyCompressed;
        holdsBackup = !backupPath_.empty();
        held = applied_;
        option = option_ ? option_ : std::make_shared<const Option>();
    }
    // A backup left from a failed copy back is the only sure copy of the original: put it back
    // before anything reads or overwrites the file at Path.
    if (holdsBackup) {
        Error err = unbackup(held);
        if (!backupPath().empty()) return err;
    }

    const std::string format = img::DetectFileFormat(Path);
    if (format != "jpg" && format != "png" && format != "gif") return errorFormatNotSupported;

    const Placement placement = PlaceFor(Path, option);
    if (placement.replacing) {
        if (Error err = backup(placement)) return err;
    }

    // An unknown format runs no tool; its backup stays held and is put back next time.
    if (!option->Format.empty() && !IsWebpFormat(option->Format)) return errorFormatNotSupported;

    if (Error err = RunRecipe(format, *option, Path, placement.output)) {
        unbackup(placement);
        return err;
    }

    Result<std::int64_t> size = FileSize(placement.output);
    if (size.err) {
        unbackup(placement);
        return size.err;
    }
    {
        std::lock_guard lock(statusMu_);
        compressedSize_ = size.value;
        publishStatusLocked();
    }
    if (size.value >= OriginalSize) {
        unbackup(placement);
        return ErrorCompressLarger;
    }
    {
        std::lock_guard lock(statusMu_);
        isCompressed_ = true;
        applied_ = placement;
        publishStatusLocked();
    }
    if (placement.differentFormat) DeleteFile(Path);
    return {};
}

Error TaskImage::Restore() {
    std::lock_guard hold(mu_);
    Placement placement;
    {
        std::lock_guard lock(statusMu_);
        if (!isCompressed_) return errorNotCompressed;
        placement = applied_;
    }
    if (placement.replacing) {
        Error err = unbackup(placement);
        if (!backupPath().empty()) return err;
    } else {
        DeleteFile(placement.output);
    }
    std::lock_guard lock(statusMu_);
    isCompressed_ = false;
    compressedSize_ = 0;
    publishStatusLocked();
    return {};
}

}  // namespace vorlin::task
