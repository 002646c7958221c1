#include "vorlin/task/task_image.hpp"

#include <atomic>
#include <cerrno>

#include "vorlin/img/format.hpp"
#include "vorlin/img/output_formats.hpp"
#include "vorlin/task/backup_store.hpp"
#include "vorlin/task/errors.hpp"
#include "vorlin/task/file_ops.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/scope_exit.hpp"

namespace vorlin::task {
namespace {

// The ID counter; a plain count, not a UUID, under the name the shared design gives it.
std::atomic<std::int64_t> _uuid{0};

}  // namespace

TaskImage::TaskImage(std::string id, std::string path, std::int64_t originalSize)
    : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}

ImagePtr NewTaskImage(std::string path, std::int64_t size) {
    const std::int64_t id = _uuid.fetch_add(1) + 1;
    return std::make_shared<TaskImage>(std::to_string(id), std::move(path), size);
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
    auto [file, err] = SaveBackup(Path);
    if (err) return err;
    std::lock_guard lock(statusMu_);
    backupPath_ = file;
    applied_ = placement;
    return {};
}

Error TaskImage::unbackup(const Placement& placement) {
    const std::string held = backupPath();
    if (held.empty()) return errorNoBackup;
    // A failed compression never touched Path: its bytes are checked, not copied again.
    auto back = BackedUpBytesAreBack(held, Path);
    if (back.err || !back.value) {
        if (Error err = PutBack(held, Path)) return err;
    }
    Error removed = DropBackup(held);
    {
        std::lock_guard lock(statusMu_);
        backupPath_.clear();
    }
    // The converted output is a result, not an original: a failed removal loses nothing.
    if (placement.differentFormat) static_cast<void>(DeleteFile(placement.output));
    return removed;
}

void TaskImage::adopt(const std::string& backupFile, std::int64_t compressedSize) {
    std::lock_guard lock(statusMu_);
    backupPath_ = backupFile;
    applied_ = PlaceFor(Path, std::make_shared<const Option>());
    isCompressed_ = true;
    compressedSize_ = compressedSize;
    publishStatusLocked();
}

// The tools' result, complete and checked, takes the output's name. In place it first gets the
// original's permission bits (and owner, where the server may give it), is flushed, and the
// backup's record names it, so that a later run can recognise it at Path.
Error TaskImage::install(util::TempFile& result, const Placement& placement, std::int64_t size) {
    if (!placement.replacing) {
        if (Error err = util::SealFile(result.path(), platform::NewFileMode(), false)) return err;
    } else {
        auto [original, statErr] = platform::StatusOf(Path);
        if (statErr) return statErr;
        if (Error err = util::SealFile(result.path(), original.mode, true)) return err;
        // A result owned by root would lock its user out.
        platform::ChownLikeBestEffort(result.path(), original);
        const std::string held = backupPath();
        auto sha = util::Sha256OfFile(result.path());
        if (sha.err) return sha.err;
        auto backupSize = FileSize(held);
        if (backupSize.err) return backupSize.err;
        if (Error err =
                SaveRecord(held, {backupSize.value, size, sha.value, placement.option->Format}))
            return err;
    }
    if (Error err = platform::RenameReplacing(result.path(), placement.output).err) return err;
    result.Keep();
    if (placement.replacing) return platform::SyncFolderOf(placement.output);
    return {};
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

    // Taken before anything reads the image: reading it may move its access time.
    Result<FileTimes> originalTimes;
    if (option->KeepDates) originalTimes = ReadFileTimes(Path);

    const std::string format = img::DetectFileFormat(Path);
    if (format != "jpg" && format != "png" && format != "gif") return errorFormatNotSupported;
    if (originalTimes.err) return originalTimes.err;
    // The option's output format (the recipes make relative paths absolute for the tools).
    const img::OutputFormat* target = img::FindOutputFormat(option->Format);
    if (target && !target->Accepts(format)) return errorFormatNotSupported;

    // The order below is what keeps the original safe at every moment: the backup is complete
    // and on disk first; the tools write a temporary file beside the output; only a result that
    // is smaller is renamed over the output's name. A failure before that rename has not touched
    // Path, so the backup is dropped only once Path is checked to hold its bytes.
    const Placement placement = PlaceFor(Path, option);
    if (placement.replacing) {
        if (Error err = backup(placement)) return err;
    }

    // An unknown format runs no tool; its backup stays held and is put back next time.
    if (!target) return errorFormatNotSupported;

    // Every failure from here on puts the original back (a converted output goes with it) and
    // drops the backup, after the temporary result is gone. The compression's own error is what
    // the caller hears; a backup that cannot be put back stays held (see unbackup).
    util::ScopeExit putOriginalBack([&] { static_cast<void>(unbackup(placement)); });
    auto [result, tempErr] = util::CreateTempBeside(placement.output);
    if (tempErr) return tempErr;
    result.CloseFd();  // the tools write it by name
    // Written over Path, a tool's output would start as the image itself (a PNG whose colours
    // cannot be reduced goes to the lossless step as it is): the temporary starts the same way.
    if (placement.output == Path) {
        if (Error err = util::CopyFile(Path, result.path())) return err;
    }
    if (Error err = target->recipe(format, Path, result.path()).err) return err;

    Result<std::int64_t> size = FileSize(result.path());
    if (size.err) return size.err;
    {
        std::lock_guard lock(statusMu_);
        compressedSize_ = size.value;
        publishStatusLocked();
    }
    if (size.value >= OriginalSize) {
        // An output folder keeps what the tools left there; the image's own path never gets it.
        // Keeping it is a courtesy: the answer is "larger" whether or not it lands.
        if (!placement.replacing) static_cast<void>(install(result, placement, size.value));
        return ErrorCompressLarger;
    }
    if (Error err = install(result, placement, size.value)) return err;
    // Only now: installing reads the result, and a read may move its access time.
    if (option->KeepDates) {
        if (Error err = SetFileTimes(placement.output, originalTimes.value)) {
            // A folder loses the output it was given (a clean-up step: its failure is ignored).
            if (!placement.replacing) static_cast<void>(DeleteFile(placement.output));
            return err;
        }
    }
    putOriginalBack.Release();
    {
        std::lock_guard lock(statusMu_);
        isCompressed_ = true;
        applied_ = placement;
        publishStatusLocked();
    }
    // The original under its old name goes once its conversion is in place; a file left behind
    // by a failed removal is harmless.
    if (placement.differentFormat) static_cast<void>(DeleteFile(Path));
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
        // The output in its own folder is a result, not an original: a failed removal loses
        // nothing, and the image counts as restored.
        static_cast<void>(DeleteFile(placement.output));
    }
    std::lock_guard lock(statusMu_);
    isCompressed_ = false;
    compressedSize_ = 0;
    publishStatusLocked();
    return {};
}

}  // namespace vorlin::task
