#include "vorlin/task/task_image.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "vorlin/img/format.hpp"
#include "vorlin/img/output_formats.hpp"
#include "vorlin/img/quality.hpp"
#include "vorlin/img/quality_search.hpp"
#include "vorlin/protocol/output_format.hpp"
#include "vorlin/task/backup_store.hpp"
#include "vorlin/task/errors.hpp"
#include "vorlin/task/file_ops.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/scope_exit.hpp"

namespace vorlin::task {
namespace {

// A look taken long enough after the file's last change that another change would have moved the
// change time (file systems keep it in steps of a few milliseconds): trusted alone later.
bool Settled(const FileLook& look) {
    // File times count from 1970 in the system's own clock, as system_clock does.
    constexpr std::int64_t kSettledNs = 100'000'000;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t sinceChange =
        now -
        (static_cast<std::int64_t>(look.changed.tv_sec) * 1'000'000'000 + look.changed.tv_nsec);
    return look.changed.tv_nsec >= 0 && sinceChange > kSettledNs;
}

// A distance as published: in hundredths, bounded.
std::int32_t Hundredths(double distance) {
    return static_cast<std::int32_t>(std::lround(
        std::min(distance, double{std::numeric_limits<std::int32_t>::max() / 100}) * 100));
}

// The last id handed out: ids count up from 1 and are never reused while the process lives.
std::atomic<std::int64_t> lastImageId{0};

}  // namespace

TaskImage::TaskImage(ResourcesPtr resources, std::string id, std::string path,
                     std::int64_t originalSize)
    : id(std::move(id)),
      path(std::move(path)),
      originalSize(originalSize),
      resources_(std::move(resources)) {}

ImagePtr NewTaskImage(ResourcesPtr resources, std::string path, std::int64_t size) {
    return NewTaskImage(std::move(resources), TakeImageId(), std::move(path), size);
}

std::int64_t TakeImageId() {
    return lastImageId.fetch_add(1) + 1;
}

ImagePtr NewTaskImage(ResourcesPtr resources, std::int64_t id, std::string path,
                      std::int64_t size) {
    return std::make_shared<TaskImage>(std::move(resources), std::to_string(id), std::move(path),
                                       size);
}

// The pair is read from one word, so a listing of many images takes no lock per image and never
// sees one value from before a change and the other from after it.
TaskImage::Status TaskImage::Snapshot() const {
    const std::uint64_t word = published_.load(std::memory_order_acquire);
    Status status{(word & 1) != 0, static_cast<std::int64_t>(word >> 1), {}};
    // Set before the word that says compressed, so a compressed snapshot sees its own figure.
    if (status.isCompressed) status.distance = measuredDistance();
    return status;
}

std::optional<double> TaskImage::measuredDistance() const {
    const std::int32_t hundredths = distanceHundredths_.load(std::memory_order_acquire);
    if (hundredths < 0) return std::nullopt;
    return hundredths / 100.0;
}

bool TaskImage::IsCompressed() const {
    return Snapshot().isCompressed;
}

std::int64_t TaskImage::CompressedSize() const {
    return Snapshot().compressedSize;
}

void TaskImage::publishStatusLocked() {
    const auto size = static_cast<std::uint64_t>(compressedSize_ < 0 ? 0 : compressedSize_);
    published_.store(size << 1 | (isCompressed_ ? 1u : 0u), std::memory_order_release);
}

TaskImage::Progress TaskImage::CurrentProgress() const {
    std::lock_guard lock(statusMu_);
    Progress p;
    p.status = {isCompressed_, compressedSize_, {}};
    if (isCompressed_) p.status.distance = measuredDistance();
    if (working_) {
        p.stage = Stage::Working;
    } else if (waiting_) {
        p.stage = Stage::Waiting;
    } else if (isCompressed_) {
        p.stage = Stage::Compressed;
        p.format = resultFormat_;
    } else if (lastOutcome_) {
        p.stage = lastOutcome_ == kErrorCompressLarger ? Stage::Kept : Stage::Failed;
        p.error = lastOutcome_.Text();
    }
    return p;
}

void TaskImage::markWaiting(bool waiting) {
    std::lock_guard lock(statusMu_);
    waiting_ = waiting;
}

void TaskImage::markWorking() {
    std::lock_guard lock(statusMu_);
    waiting_ = false;
    working_ = true;
}

void TaskImage::markDone(const Error& outcome) {
    std::lock_guard lock(statusMu_);
    working_ = false;
    lastOutcome_ = outcome;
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
    return PlaceFor(path, option_);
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
    // rewriting the file at path, and after copying it back failed.
    if (!backupPath_.empty() && applied_.replacing) return backupPath_;
    return path;
}

std::string TaskImage::CompressedImagePath() const {
    std::lock_guard lock(statusMu_);
    return isCompressed_ ? applied_.output : std::string();
}

bool TaskImage::IsReplacing() const {
    return effectivePlacement().replacing;
}

bool TaskImage::IsReplacingWithDifferentFormat() const {
    return effectivePlacement().differentFormat;
}

Error TaskImage::backup(const Placement& placement) {
    auto before = StampOf(path);
    if (before.err) return before.err;
    auto [file, err] = backups().SaveBackup(path);
    if (err) return err;
    {
        std::lock_guard lock(statusMu_);
        backupPath_ = file;
        applied_ = placement;
    }
    // A save while the copy ran may have given the backup parts of two versions; the file at path
    // is the user's own and untouched, so the copy goes.
    auto after = StampOf(path);
    if (after.err || !(after.value == before.value)) {
        static_cast<void>(backups().DropBackup(file));
        std::lock_guard lock(statusMu_);
        backupPath_.clear();
        return Error::New(ErrorKind::kConflict,
                          path + " changed while it was backed up; it is left as it is");
    }
    originalStamp_ = before.value;
    return {};
}

namespace {

// Moves the file at `path` to a free name beside it with `tag` ("photo.edited.jpg"); returns it.
Result<std::string> MoveAside(const std::string& path, const std::string& tag) {
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string side = SideName(path, tag, attempt);
        const Error moved = platform::RenameNoReplace(path, side);
        if (moved.Is(ErrorKind::kExists)) continue;
        if (moved) return {{}, moved};
        return {side, {}};
    }
    return {{}, Error::New(ErrorKind::kExists, "no free name beside " + path)};
}

}  // namespace

Error TaskImage::unbackup(const Placement& placement, IfEdited ifEdited) {
    const std::string held = backupPath();
    if (held.empty()) return kErrorNoBackup;
    // The record exists once a result went in place; it says what that result was.
    const Result<BackupRecord> record = backups().LoadRecord(held);
    auto written = [&](const std::string& file) {
        return !record.err && HoldsResult(file, record.value.resultSize, record.value.resultSha256);
    };
    bool putBack = false;
    bool edited = false;
    if (auto at = platform::LinkStatusOf(path); at.err || !at.value.regular) {
        // Nothing there (a conversion's original went), or no file of anyone's: nothing to lose.
        putBack = true;
    } else if (auto back = BackedUpBytesAreBack(held, path); !back.err && back.value) {
        // A failed compression never touched path: its bytes are checked, not copied again.
    } else if (!placement.differentFormat && written(path)) {
        putBack = true;
    } else {
        edited = true;
    }
    if (edited) {
        switch (ifEdited) {
            case IfEdited::Refuse:
                return Error::New(
                    ErrorKind::kConflict,
                    path + " changed since it was compressed; its original stays in " + held);
            case IfEdited::SetEditAside: {
                auto [side, err] = MoveAside(path, "edited");
                if (err) return err;
                log::Info("[task] restore {}: the edited file was moved to {}", path, side);
                putBack = true;
                break;
            }
            case IfEdited::KeepBackupAside: {
                if (Error err = backups().KeepAside(held)) return err;
                std::lock_guard lock(statusMu_);
                backupPath_.clear();
                log::Warn(
                    "[task] {} was changed by someone else; it stays, and its earlier original "
                    "is kept aside",
                    path);
                return {};
            }
        }
    }
    if (putBack) {
        if (Error err = backups().PutBack(held, path)) return err;
    }
    Error removed = backups().DropBackup(held);
    {
        std::lock_guard lock(statusMu_);
        backupPath_.clear();
    }
    // The converted output is a result, not an original: it goes while it is still the one
    // written (a failed removal loses nothing); a file the user put there stays.
    if (placement.differentFormat && written(placement.output))
        static_cast<void>(DeleteFile(placement.output));
    return removed;
}

void TaskImage::adopt(const std::string& backupFile, std::int64_t compressedSize,
                      const std::string& format) {
    std::lock_guard lock(statusMu_);
    backupPath_ = backupFile;
    applied_ = PlaceFor(path, std::make_shared<const Option>(Option{"", format}));
    isCompressed_ = true;
    compressedSize_ = compressedSize;
    // A result in the image's own format lies at its path; a conversion's format is recorded.
    const protocol::OutputFormatName* converted = protocol::FindOutputFormatName(format);
    resultFormat_ = converted && converted->format != protocol::ImageFormat::None
                        ? converted->format
                        : img::DetectFileFormat(applied_.output);
    publishStatusLocked();
}

// The tools' result, complete and checked, takes the output's name, never over a file that is
// not this image's own earlier result. In place it first gets the original's permission bits
// (and owner, where the server may give it), is flushed, and the backup's record names it, so
// that a later run can recognise it at path; the original must still be the version backed up.
Error TaskImage::install(util::TempFile& result, const Placement& placement, std::int64_t size,
                         const MadeFrom& from, ResultRecord* record) {
    auto sha = util::Sha256OfFile(result.path());
    if (sha.err) return sha.err;
    const std::string& output = placement.output;
    bool replace = false;
    if (!placement.replacing) {
        if (Error err = util::SealFile(result.path(), platform::NewFileMode(), false)) return err;
        if (!platform::LinkStatusOf(output).err) {
            auto earlier = backups().LoadResultRecord(output);
            const bool ours =
                !earlier.err &&
                (earlier.value.image == path || platform::SameOnDisk(earlier.value.image, path)) &&
                HoldsResult(output, earlier.value.size, earlier.value.sha256);
            if (!ours) {
                const bool another =
                    !earlier.err && HoldsResult(output, earlier.value.size, earlier.value.sha256);
                return Error::New(ErrorKind::kExists,
                                  "output " + output + " already holds " +
                                      (another ? "the result of " + earlier.value.image
                                               : std::string("another file")) +
                                      "; both are left as they are");
            }
            replace = true;
        }
    } else {
        auto now = StampOf(path);
        if (now.err || !(now.value == originalStamp_))
            return Error::New(ErrorKind::kConflict,
                              path + " changed while it was compressed; it is left as it is");
        auto [original, statErr] = platform::StatusOf(path);
        if (statErr) return statErr;
        if (Error err = util::SealFile(result.path(), original.mode, true)) return err;
        // A result owned by root would lock its user out.
        platform::ChownLikeBestEffort(result.path(), original);
        const std::string held = backupPath();
        auto backupSize = FileSize(held);
        if (backupSize.err) return backupSize.err;
        if (Error err = backups().SaveRecord(
                held, {backupSize.value, size, sha.value, placement.option->format}))
            return err;
        // Same format: the original itself, checked above. A conversion's name must be free.
        replace = !placement.differentFormat;
    }
    const Error renamed = replace ? platform::RenameReplacing(result.path(), output)
                                  : platform::RenameNoReplace(result.path(), output);
    if (renamed.Is(ErrorKind::kExists))
        return Error::New(
            ErrorKind::kExists,
            "output " + output + " already holds another file; both are left as they are");
    if (renamed) return renamed;
    result.Keep();
    {
        std::lock_guard lock(statusMu_);
        writtenSize_ = size;
        writtenSha256_ = sha.value;
    }
    if (placement.replacing) return platform::SyncFolderOf(output);
    ResultRecord written;
    written.image = path;
    written.size = size;
    written.sha256 = sha.value;
    written.format = placement.option->format;
    // Known only while the original is still the one the tools read.
    if (from.look) {
        if (auto now = LookOf(path); !now.err && now.value == *from.look) {
            written.keepDates = placement.option->keepDates;
            written.targetDistance = placement.option->targetDistance;
            written.source = from.look;
            // An unsettled look is never enough on its own: the digest decides next time.
            if (!from.settled) written.source->changed = {0, -1};
            written.sourceSha256 = from.sha256;
            if (from.settled) written.sourceFormat = from.format;
            if (auto out = LookOf(output); !out.err) written.output = out.value;
        }
    }
    // Without its record the result is still right; only a later run would take it for a
    // stranger's file and leave it alone.
    if (Error err = backups().SaveResultRecord(output, written))
        log::Warn("[task] record of {} not written: {}", output, err.Text());
    if (record) *record = std::move(written);
    return {};
}

bool TaskImage::MayTakeKnownResult() const {
    std::lock_guard lock(statusMu_);
    return !isCompressed_ && backupPath_.empty() && option_ && !option_->force &&
           !option_->outputDir.empty();
}

bool TaskImage::TakeKnownResult(LookupCache& lookups) {
    // The dispatcher asks, and never waits: an image busy with a compression, a restore or its
    // thumbnail goes the usual way and waits on a thread of its own.
    std::unique_lock hold(mu_, std::try_to_lock);
    if (!hold.owns_lock() || retired_) return false;
    std::shared_ptr<const Option> option;
    {
        std::lock_guard lock(statusMu_);
        if (isCompressed_ || !backupPath_.empty()) return false;
        option = option_;
    }
    if (!option || option->force || option->outputDir.empty()) return false;
    const img::OutputFormat* target = img::FindOutputFormat(option->format);
    if (!target) return false;
    // Whether the output name is the original itself (a link) is told below by the two looks.
    Placement placement =
        PlaceFor(path, std::move(option), &lookups, OutputFileCheck::SkipLookAtOutputFile);
    if (placement.replacing) return false;
    // The folder's index mostly tells the record without a read of its file; when what it tells
    // does not hold (it may be older than the file), the file decides.
    const std::optional<ResultRecord> hint = backups().KnownRecordHint(placement.output, lookups);
    const std::string output = placement.output;
    std::optional<ResultRecord> refreshed;
    if (hint && takeKnownRecord(*hint, placement, *target, lookups, refreshed)) {
        if (refreshed) backups().NoteKnownRecord(output, *refreshed, lookups);
        return true;
    }
    auto [r, err] = backups().LoadResultRecord(output, &lookups);
    if (err || (hint && r == *hint)) return false;
    if (!takeKnownRecord(r, placement, *target, lookups, refreshed)) return false;
    backups().NoteKnownRecord(output, refreshed ? *refreshed : r, lookups);
    return true;
}

bool TaskImage::takeKnownRecord(const ResultRecord& r, Placement& placement,
                                const img::OutputFormat& target, LookupCache& lookups,
                                std::optional<ResultRecord>& refreshed) {
    const Option& option = *placement.option;
    // The same option made it: format, dates, quality target; a distance to show when one is
    // asked for.
    const bool showsDistance = option.measure || option.targetDistance;
    if (!r.source || r.format != option.format || r.keepDates != option.keepDates ||
        r.targetDistance != option.targetDistance || (showsDistance && r.distanceHundredths < 0))
        return false;
    if (r.image != path && !platform::SameOnDisk(r.image, path)) return false;
    // The original is looked at once: a result in the image's own format has the original's
    // format, which the record keeps (the same bytes have the same format), else the original
    // is opened and its status is its look and its first bytes tell the format.
    const bool formatKnown =
        !target.suffix.empty() || r.sourceFormat != protocol::ImageFormat::None;
    util::OpenedRegularFile original;
    if (formatKnown) {
        auto [status, statusErr] = lookups.StatusOf(path, true);
        original.file.status = status;
        original.err = statusErr;
    } else {
        original = util::OpenRegularFile(path);
    }
    if (original.err || !original.file.status.regular ||
        original.file.status.size != r.source->stamp.size)
        return false;
    const FileLook originalLook = LookFrom(original.file.status);
    const bool originalUntouched = originalLook == *r.source;
    if (!originalUntouched) {
        auto sha = util::Sha256OfFile(path);
        if (sha.err || sha.value != r.sourceSha256) return false;
    }
    // The output: a regular file (never a link), untouched since it was left, or else holding
    // the recorded bytes.
    auto [out, outErr] = lookups.StatusOf(placement.output, false);
    if (outErr || !out.regular || out.size != r.size) return false;
    // The output name leads to the original (a second link to it): a compression in place.
    if (out.identity == original.file.status.identity) return false;
    const FileLook outputLook = LookFrom(out);
    const bool intact = r.output && outputLook == *r.output;
    if (!intact && !HoldsResult(placement.output, r.size, r.sha256)) return false;
    // A file the digest had to tell (touched, or copied back the same) is looked at alone next
    // time: its index line learns the look, once that is settled (see Compress).
    if ((!originalUntouched && Settled(originalLook)) || (!intact && Settled(outputLook))) {
        refreshed = r;
        if (!originalUntouched && Settled(originalLook)) refreshed->source = originalLook;
        if (!intact && Settled(outputLook)) refreshed->output = outputLook;
    }
    const img::ImageFormat format = !target.suffix.empty() ? img::ImageFormat::None
                                    : formatKnown
                                        ? r.sourceFormat
                                        : img::DetectOpenFileFormat(original.file.fd.get());
    std::lock_guard lock(statusMu_);
    isCompressed_ = true;
    compressedSize_ = r.size;
    applied_ = std::move(placement);
    writtenSize_ = r.size;
    writtenSha256_ = r.sha256;
    distanceHundredths_.store(showsDistance ? r.distanceHundredths : -1, std::memory_order_release);
    resultFormat_ =
        target.suffix.empty() ? format : protocol::FindOutputFormatName(target.name)->format;
    publishStatusLocked();
    return true;
}

std::int32_t TaskImage::measure(const Placement& placement) const {
    // In place, the backup is the original; into a folder (or before a conversion's original
    // goes), the image's own file is.
    std::string original = backupPath();
    if (original.empty()) original = path;
    // One thread: the compression's slot is all the measurement may use.
    auto [quality, err] = img::MeasureQuality(original, placement.output, {.threads = 1});
    if (err || !std::isfinite(quality.distance)) {
        log::Warn("[task] measure {}: {}", path, err ? err.Text() : "no finite distance");
        return -1;
    }
    return Hundredths(quality.distance);
}

Error TaskImage::Compress() {
    std::lock_guard hold(mu_);
    if (retired_) return kErrorImageRemoved;
    Placement held;
    bool holdsBackup = false;
    std::shared_ptr<const Option> option;
    {
        std::lock_guard lock(statusMu_);
        if (isCompressed_) return kErrorAlreadyCompressed;
        distanceHundredths_.store(-1, std::memory_order_release);
        holdsBackup = !backupPath_.empty();
        held = applied_;
        option = option_ ? option_ : std::make_shared<const Option>();
    }
    // A backup left from a failed copy back is the only sure copy of the original: put it back
    // before anything reads or overwrites the file at path.
    if (holdsBackup) {
        Error err = unbackup(held, IfEdited::KeepBackupAside);
        if (!backupPath().empty()) return err;
    }

    // Taken before anything reads the image: reading it may move its access time.
    Result<FileTimes> originalTimes;
    if (option->keepDates) originalTimes = ReadFileTimes(path);

    // A result must be smaller than the file as it is now, too: it may have grown since it was
    // registered.
    auto current = FileSize(path);
    const std::int64_t limit = current.err ? originalSize : std::min(originalSize, current.value);

    const img::ImageFormat format = img::DetectFileFormat(path);
    if (!protocol::IsCompressible(format)) return kErrorFormatNotSupported;
    if (originalTimes.err) return originalTimes.err;
    // The option's output format (the recipes make relative paths absolute for the tools).
    const img::OutputFormat* target = img::FindOutputFormat(option->format);
    if (target && !target->Accepts(format)) return kErrorFormatNotSupported;
    // Refused before anything is touched: a result that nobody checked would break the promise.
    if (option->targetDistance && !img::CanMeasureQuality()) return kErrorNoQualityMetric;

    // The order below is what keeps the original safe at every moment: the backup is complete
    // and on disk first; the tools write a temporary file beside the output; only a result that
    // is smaller is renamed over the output's name. A failure before that rename has not touched
    // path, so the backup is dropped only once path is checked to hold its bytes.
    const Placement placement = PlaceFor(path, option);
    if (placement.replacing) {
        if (Error err = backup(placement)) return err;
    }
    // Into a folder, the output's record says what the result was made from, so that the next
    // compression of the same original can take it as it is. A look or digest that fails only
    // leaves the result unknown.
    MadeFrom madeFrom;
    if (!placement.replacing && target) {
        if (auto look = LookOf(path); !look.err) {
            if (auto sha = util::Sha256OfFile(path); !sha.err) {
                madeFrom.look = look.value;
                madeFrom.sha256 = std::move(sha.value);
                madeFrom.settled = Settled(look.value);
                // Its format, told again after the look: the record keeps it only when the
                // look is settled and both tellings agree, so a later check need not open it.
                if (madeFrom.settled && img::DetectFileFormat(path) == format)
                    madeFrom.format = format;
            }
        }
    }

    // An unknown format runs no tool; its backup stays held and is put back next time.
    if (!target) return kErrorFormatNotSupported;

    // Every failure from here on puts the original back (a converted output goes with it) and
    // drops the backup, after the temporary result is gone. The compression's own error is what
    // the caller hears; a backup that cannot be put back stays held (see unbackup).
    util::ScopeExit putOriginalBack(
        [&] { static_cast<void>(unbackup(placement, IfEdited::KeepBackupAside)); });
    auto [result, tempErr] = util::CreateTempBeside(placement.output);
    if (tempErr) return tempErr;
    result.CloseFd();  // the tools write it by name
    // Written over path, a tool's output would start as the image itself (a PNG whose colours
    // cannot be reduced goes to the lossless step as it is): the temporary starts the same way.
    if (placement.output == path) {
        if (Error err = util::CopyFile(path, result.path())) return err;
    }
    // The distance found by a quality search, in hundredths (-1: none).
    std::int32_t searched = -1;
    if (option->targetDistance) {
        auto [found, err] = img::SearchQuality(resources_->tools, target->name, format, path,
                                               result.path(), *option->targetDistance, limit);
        if (err) return err;
        // Nothing within the target: the image stays as it was, as for no smaller result.
        if (!found.found) return kErrorCompressLarger;
        searched = Hundredths(found.distance);
    } else if (Error err = target->recipe(resources_->tools, format, path, result.path()).err) {
        return err;
    }

    Result<std::int64_t> size = FileSize(result.path());
    if (size.err) return size.err;
    {
        std::lock_guard lock(statusMu_);
        compressedSize_ = size.value;
        publishStatusLocked();
    }
    if (size.value >= limit) {
        // An output folder keeps what the tools left there; the image's own path never gets it.
        // Keeping it is a courtesy: the answer is "larger" whether or not it lands.
        if (!placement.replacing)
            static_cast<void>(install(result, placement, size.value, MadeFrom{}));
        return kErrorCompressLarger;
    }
    ResultRecord record;
    if (Error err = install(result, placement, size.value, madeFrom, &record)) return err;
    // Before the dates are set: measuring reads the result too.
    const std::int32_t distance = searched >= 0     ? searched
                                  : option->measure ? measure(placement)
                                                    : -1;
    // Only now: installing reads the result, and a read may move its access time.
    if (option->keepDates) {
        if (Error err = SetFileTimes(placement.output, originalTimes.value)) {
            // A folder loses the output it was given (a clean-up step: its failure is ignored).
            if (!placement.replacing) static_cast<void>(DeleteFile(placement.output));
            return err;
        }
    }
    // The dates and the distance belong in the record of a known result too; without this
    // second record the result is only not known next time.
    if (record.source && (option->keepDates || distance >= 0)) {
        record.output.reset();
        if (auto out = LookOf(placement.output); !out.err) record.output = out.value;
        record.distanceHundredths = distance;
        if (Error err = backups().SaveResultRecord(placement.output, record))
            log::Warn("[task] record of {} not written: {}", placement.output, err.Text());
    }
    putOriginalBack.Release();
    {
        std::lock_guard lock(statusMu_);
        isCompressed_ = true;
        applied_ = placement;
        distanceHundredths_.store(distance, std::memory_order_release);
        resultFormat_ =
            target->suffix.empty() ? format : protocol::FindOutputFormatName(target->name)->format;
        publishStatusLocked();
    }
    // The original under its old name goes once its conversion is in place, unless someone saved
    // over it meanwhile; a file left behind by a failed removal is harmless.
    if (placement.differentFormat) {
        if (auto now = StampOf(path); !now.err && now.value == originalStamp_)
            static_cast<void>(DeleteFile(path));
    }
    return {};
}

Error TaskImage::Restore(OnEdited onEdited) {
    std::lock_guard hold(mu_);
    Placement placement;
    std::int64_t writtenSize = 0;
    std::string writtenSha256;
    {
        std::lock_guard lock(statusMu_);
        if (!isCompressed_) return kErrorNotCompressed;
        placement = applied_;
        writtenSize = writtenSize_;
        writtenSha256 = writtenSha256_;
    }
    if (placement.replacing) {
        Error err = unbackup(
            placement, onEdited == OnEdited::SetAside ? IfEdited::SetEditAside : IfEdited::Refuse);
        if (!backupPath().empty()) {
            log::Warn("[task] restore {}: {}", path, err.Text());
            return err;
        }
    } else if (HoldsResult(placement.output, writtenSize, writtenSha256)) {
        // The output in its own folder is a result, not an original: a failed removal loses
        // nothing, and the image counts as restored.
        static_cast<void>(DeleteFile(placement.output));
        static_cast<void>(backups().DropResultRecord(placement.output));
    } else if (!platform::LinkStatusOf(placement.output).err) {
        log::Info("[task] restore {}: {} changed since it was written; it is left as it is", path,
                  placement.output);
    }
    std::lock_guard lock(statusMu_);
    isCompressed_ = false;
    compressedSize_ = 0;
    lastOutcome_ = {};
    resultFormat_ = protocol::ImageFormat::None;
    publishStatusLocked();
    return {};
}

}  // namespace vorlin::task
