#pragma once
// One registered image: its identity, sizes and compression state, where its output, backup and
// thumbnail lie, and the operations that compress and restore it.
//
// Images are shared (ImagePtr) by the registry, the waiting queue, a running compression and the
// requests being served; each stays valid while anyone holds it.
//
// Two locks:
//  - the image lock (mu_), held by Compress, Restore and ThumbnailImagePath for their whole
//    run, external tools included, so two of them never overlap on one image;
//  - a short status lock guarding the compression state, the backup and thumbnail paths and the
//    options. Listings and the path operations take only this one, so they never wait for a tool
//    and never see a torn value.
//
// Placement. A compression reads the image's option once, at its start, and decides the placement
// from it (see placement.hpp). The placement of the image's files is recorded when a backup is
// made and when a compression succeeds; while the image is compressed, or holds a backup, every
// path operation and Restore use that record, whatever option the image was given since.
//
// Originals are never lost (see backup_store.hpp): in place, the backup is complete and on disk
// before anything at `path` changes; the tools write a temporary file beside the output, and only a
// result that is smaller is renamed over the output's name; putting a backup back goes through a
// temporary file and a rename too, with the original's modification time. So the file at `path` is
// at every moment the whole original or the whole result, whenever the process ends.
//
// Users' files are never replaced behind their back: a result goes only where nothing is, or
// over this image's own earlier result; the rename into place first checks that the original is
// the version that was backed up; restore and removal put an original back only over the result
// that was written (checked by size and SHA-256), and delete a result only while it is unchanged.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorlin/img/output_formats.hpp"
#include "vorlin/protocol/image_format.hpp"
#include "vorlin/task/backup_store.hpp"
#include "vorlin/task/file_ops.hpp"
#include "vorlin/task/image_queue.hpp"
#include "vorlin/task/option.hpp"
#include "vorlin/task/placement.hpp"
#include "vorlin/task/settings.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/error.hpp"
#include "vorlin/util/memory_budget.hpp"

namespace vorlin::task {

class TaskManager;

class TaskImage {
  public:
    // Use NewTaskImage, which hands out the id. `resources`: where its backups and thumbnail go
    // and which tools compress it.
    TaskImage(ResourcesPtr resources, std::string id, std::string path, std::int64_t originalSize);
    TaskImage(const TaskImage&) = delete;
    TaskImage& operator=(const TaskImage&) = delete;

    const std::string id;             // decimal text of the process-wide counter, never reused
    const std::string path;           // exactly as the scan produced it
    const std::int64_t originalSize;  // bytes at registration

    struct Status {
        bool isCompressed = false;
        // Output size of the last compression that got as far as measuring it; 0 after a restore.
        std::int64_t compressedSize = 0;
        // While compressed with the option's measure: the result's butteraugli distance from its
        // original, rounded to hundredths; empty without a measurement or when it failed.
        std::optional<double> distance;
    };
    Status Snapshot() const;
    bool IsCompressed() const;
    std::int64_t CompressedSize() const;

    // Where the image stands, for listings that show it: queued or being compressed first, then
    // the outcome of its last compression (restore forgets it).
    enum class Stage {
        New,         // nothing queued, compressed or failed since it was registered or restored
        Waiting,     // in the queue
        Working,     // being compressed
        Compressed,  // its result is in place
        Kept,        // the last compression gave no smaller result: the image stays as it was
        Failed       // the last compression failed
    };
    struct Progress {
        Stage stage = Stage::New;
        std::string error;  // Kept, Failed: the outcome's text
        // Compressed: the result's format (the image's own, or the one it was converted to);
        // None when it is not known.
        protocol::ImageFormat format = protocol::ImageFormat::None;
        Status status;  // taken at the same moment
    };
    Progress CurrentProgress() const;

    // Path operations: never wait for a running compression.
    // Where a compression writes its output.
    std::string OutputPath() const;
    // The file holding the original image now: the backup while one is held for an in-place
    // compression (also while its tools rewrite `path`, and after copying it back failed), else
    // `path`.
    std::string OriginalImagePath() const;
    // The output while compressed; empty otherwise.
    std::string CompressedImagePath() const;
    // The output replaces the image in its own folder.
    bool IsReplacing() const;
    // In place, under another name than `path` (a WebP conversion).
    bool IsReplacingWithDifferentFormat() const;

    // The option of the latest queueing (null until the image is first queued).
    std::shared_ptr<const Option> option() const;
    void SetOption(std::shared_ptr<const Option> option);

    // The backup file held now (empty when none) and the cached thumbnail (empty until written).
    std::string backupPath() const;
    std::string thumbnailPath() const;

    // Compresses the image once, by the recipe of the option's output format
    // (img/output_formats.hpp); with the option's KeepDates the output gets the original's access
    // and modification times (a failure to set them fails the compression). No error means success;
    // a failure leaves the image uncompressed with its original at `path`, untouched (a held backup
    // is dropped once `path` is checked to hold its bytes; when that check or a copy back fails,
    // the backup stays held and is put back before the next compression).
    Error Compress();
    // What Restore does when the user changed the result at the image's path since it was written.
    enum class OnEdited {
        Refuse,   // the image stays compressed, its original in the backup (an error says why)
        SetAside  // the edited file moves beside it ("photo.edited.jpg"), then the original returns
    };
    // Undoes a compression: kErrorNotCompressed when not compressed. Into an output folder, the
    // output is deleted only while it is still the result that was written.
    Error Restore(OnEdited onEdited = OnEdited::Refuse);
    // Takes the result that the output folder already holds as this compression's, without any
    // tool: when the image is not compressed, its option writes into a folder without `force`,
    // and the output's record says that the same original with the same option made it and the
    // output is still that result. What counts as the same original: the record keeps the
    // original's size, modification and change times and identity, and its SHA-256; equal
    // figures are enough (the change time moves with every write and with every setting of the
    // other times, and nobody can set it back), a difference in any but the size is settled by
    // the digest, another size never is the same. The output is checked alike against its own
    // record. True when taken: the image is compressed with that result. Never waits for the
    // image lock: false while another operation holds it. `lookups`: what the run of checks
    // this one belongs to has looked up already (one per thread).
    bool TakeKnownResult(LookupCache& lookups);
    // Whether TakeKnownResult may take anything: not compressed, no backup held, and an option
    // that writes into a folder without `force`. Looks at nothing on disk.
    bool MayTakeKnownResult() const;
    // Path of the cached PNG thumbnail of the original image, made on first use, decoded within
    // `budget` (see img::MakeThumbnail).
    Result<std::string> ThumbnailImagePath(util::MemoryBudget& budget);

  private:
    friend class TaskManager;

    // What unbackup does when the file at `path` is neither the original nor the written result.
    enum class IfEdited {
        Refuse,          // nothing changes; an error names the file
        SetEditAside,    // the edit moves to a free name beside `path`, then the original returns
        KeepBackupAside  // the edit stays; the backup moves under .kept (listed, restorable)
    };
    // Both run under the image lock of their caller. unbackup puts the held backup's bytes back
    // at `path` (unless they are there already, or the user's edit is, see IfEdited) and then drops
    // the backup; a conversion's output goes too while it is still the written result.
    Error backup(const Placement& placement);
    Error unbackup(const Placement& placement, IfEdited ifEdited);
    // The original a compression into a folder read, for its output's record.
    struct MadeFrom {
        std::optional<FileLook> look;  // none: the result is never taken as known
        std::string sha256;
        // The look was taken long enough after the file's last change that another change would
        // have moved the change time (file systems keep it in steps of a few milliseconds).
        bool settled = false;
        // Its format, when told twice alike about a settled look; None otherwise.
        protocol::ImageFormat format = protocol::ImageFormat::None;
    };
    // Takes `r` as the known result at `placement` (moved from only when taken) when it holds
    // (see TakeKnownResult), under the image lock. `refreshed`: `r` with the looks of the files
    // whose digests had to tell, for the index, when those looks are settled.
    bool takeKnownRecord(const ResultRecord& r, Placement& placement,
                         const img::OutputFormat& target, LookupCache& lookups,
                         std::optional<ResultRecord>& refreshed);
    // Renames the checked result of the tools over the output's name (see Compress). Into a
    // folder it writes the output's record, also into `*record` when given.
    Error install(util::TempFile& result, const Placement& placement, std::int64_t size,
                  const MadeFrom& from, ResultRecord* record = nullptr);
    // The installed result's distance from the original in hundredths; -1 when it cannot be
    // measured (logged). Runs on the compression's thread alone.
    std::int32_t measure(const Placement& placement) const;
    // Registers an image found compressed in place by an earlier run (before it is shared).
    // `format` is the recorded one: a conversion's result lies at `path` plus its suffix.
    void adopt(const std::string& backupFile, std::int64_t compressedSize,
               const std::string& format);
    // Marks the image removed from the registry (under the image lock): later compressions fail.
    void retire() { retired_ = true; }
    // The task manager's account of the queue and of compressions, for CurrentProgress: set
    // before the image joins the queue, so that a compression taking it at once clears it again.
    void markWaiting(bool waiting);
    void markWorking();
    // The end of a compression with its outcome (ok: compressed).
    void markDone(const Error& outcome);
    const BackupStore& backups() const { return resources_->backups; }

    // The placement in effect: the recorded one while compressed or holding a backup, else the one
    // of the current option. The Locked form expects statusMu_ held.
    Placement effectivePlacement() const;
    Placement effectivePlacementLocked() const;

    const ResourcesPtr resources_;
    std::mutex mu_;         // the image lock
    bool retired_ = false;  // guarded by mu_
    mutable std::mutex statusMu_;
    bool isCompressed_ = false;
    std::int64_t compressedSize_ = 0;
    // isCompressed_ and compressedSize_ as one word (size << 1 | compressed) for lock-free
    // snapshots; written with them, under statusMu_.
    std::atomic<std::uint64_t> published_{0};
    // The distance in hundredths, -1 for none; written with isCompressed_, under statusMu_.
    std::atomic<std::int32_t> distanceHundredths_{-1};
    std::optional<double> measuredDistance() const;  // distanceHundredths_ as a figure
    void publishStatusLocked();
    std::string backupPath_;
    std::string thumbnailPath_;
    std::shared_ptr<const Option> option_;
    bool waiting_ = false;
    bool working_ = false;
    Error lastOutcome_;  // of the last compression since registration or the last restore
    protocol::ImageFormat resultFormat_ = protocol::ImageFormat::None;  // while compressed
    Placement applied_;  // valid while isCompressed_ or backupPath_ is set
    // What the last installed result was, for the check that an output is still ours.
    std::int64_t writtenSize_ = 0;
    std::string writtenSha256_;
    // The original at `path` when its backup was taken (under mu_): the version the rename into
    // place may replace.
    FileStamp originalStamp_;
};

// A new image with the next ID ("1" for the first of the process), working with `resources`.
ImagePtr NewTaskImage(ResourcesPtr resources, std::string path, std::int64_t size);
// The next ID, handed out now to an image made later (perhaps on another thread) by the overload
// below, so that the IDs follow the order in which they were taken.
std::int64_t TakeImageId();
ImagePtr NewTaskImage(ResourcesPtr resources, std::int64_t id, std::string path, std::int64_t size);

}  // namespace vorlin::task
