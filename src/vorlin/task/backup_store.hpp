#pragma once
// The backups of originals in the cache directory, which outlive the process.
//
// <cache>/backup/<name>          the original's bytes, permission bits and modification time
// <cache>/backup/.record/<name>  a small JSON record of the result written in place for it
// <cache>/backup/.kept/<stamp>/  backups that could not be adopted, kept under another name
// <cache>/results/<key>          a record of each result written into an output folder
// <cache>/known/<folder>         those records again, one index for each output folder
//                                (known_index.hpp), so that a run over many reads one file
// (<name> is the encoded image path, see cache_name.hpp; <key> names the output's folder by its
// identity on disk, <folder>, and the output's encoded base name.)
//
// A backup file is never overwritten, truncated or deleted unless its bytes are back at the
// image's path (checked), or the user restored or removed the image. Every backup is complete
// and flushed to disk before anything at the image's path changes, and the record says which
// result went there, so that a later run can tell that the file at the path is still that result
// and take the image over as compressed (AdoptBackup).
//
// The backup folder must be private (platform::EnsurePrivateFolder); every step here refuses to run
// in one that is not, and cache files are never read or written through a symbolic link.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlin/protocol/image_format.hpp"
#include "vorlin/task/file_ops.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::task {

// What a compression in place wrote at the image's path.
struct BackupRecord {
    std::int64_t originalSize = 0;
    std::int64_t resultSize = 0;
    std::string resultSha256;  // lower-case hex
    std::string format;        // the option's format ("" keeps the image's own)
};

// What a newly registered image finds in the backup folder.
struct Adoption {
    bool adopted = false;    // the file at the path is the recorded result
    std::string backupFile;  // set when adopted
    std::int64_t originalSize = 0;
    std::int64_t compressedSize = 0;
    std::string format;  // the recorded format: a conversion's result lies beside the image
};

// A result written into an output folder (not in place), so that a later compression of the same
// image may replace it and nothing else, and one of the same original with the same option may
// take it as it is (a known result).
struct ResultRecord {
    std::string image;  // the image's registered path
    std::int64_t size = 0;
    std::string sha256;
    std::string format;
    // What the result was made from, for taking it as known; a record without `source` (an
    // older one, or an original that changed while it was compressed) is never taken.
    bool keepDates = false;
    std::optional<FileLook> source;  // the original as the compression found it
    std::string sourceSha256;
    // The original's format (the same bytes have the same one); None when not recorded.
    protocol::ImageFormat sourceFormat = protocol::ImageFormat::None;
    std::optional<FileLook> output;        // the result as it was left in the folder
    std::int32_t distanceHundredths = -1;  // measured; -1 for none
    std::optional<double> targetDistance;  // the quality target it was searched for, if any
    friend bool operator==(const ResultRecord&, const ResultRecord&) = default;
};

// A result record as its file holds it (one line of JSON), and back; `file` names it in the
// error, "record <file> is damaged" (ErrorKind::kCorrupt).
std::string ResultRecordText(const ResultRecord& record);
Result<ResultRecord> ParseResultRecord(std::string_view text, const std::string& file);

// A backup kept aside under .kept: an original that no image owns any more.
struct KeptBackup {
    std::string id;         // "<stamp>/<name>", stable while it is kept
    std::string imagePath;  // where the original lived
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;  // the original's modification time (Unix seconds)
};

// The backups, records and thumbnails below one cache folder, given when the store is made. It
// keeps in memory that folder's name, a counter for unique names and the index of known results
// of each output folder it was asked about (read at the first question, kept for the store's
// life); any number of calls may run at once.
class BackupStore {
  public:
    explicit BackupStore(std::string cacheDir);
    ~BackupStore();
    BackupStore(const BackupStore&) = delete;
    BackupStore& operator=(const BackupStore&) = delete;

    const std::string& CacheDir() const { return cacheDir_; }
    // The cache folders, below the cache folder.
    std::string BackupDir() const;
    std::string ThumbnailDir() const;

    // The backup file of the image at `imagePath`.
    std::string BackupFileOf(const std::string& imagePath) const;

    // A durable copy of the image at `imagePath` in the backup folder; returns the backup file's
    // path. A file already there under that name is moved aside first, never replaced.
    Result<std::string> SaveBackup(const std::string& imagePath) const;

    // Writes the record of `backupFile` durably (replacing an older record of it).
    Error SaveRecord(const std::string& backupFile, const BackupRecord& record) const;
    // Reads it back; an error when it is missing or unreadable.
    Result<BackupRecord> LoadRecord(const std::string& backupFile) const;

    // Puts the backup's bytes, permission bits and modification time at `imagePath` whole:
    // through a temporary file beside it and a rename, flushed. The backup stays.
    Error PutBack(const std::string& backupFile, const std::string& imagePath) const;

    // Deletes the record and then the backup. Only for a backup whose bytes are back at its
    // image's path, or whose image the user restored or removed.
    Error DropBackup(const std::string& backupFile) const;

    // Drops the backup (and record) of every image whose path lies below `folder`: for a folder
    // the server itself removes with every image in it (uploads live for one run), whose backups
    // nobody could restore any more. Returns how many went; a backup folder that cannot be used
    // drops nothing (logged).
    std::size_t DropBackupsBelow(const std::string& folder) const;

    // Moves the backup and its record into a new folder below .kept, keeping the backup's name.
    Error KeepAside(const std::string& backupFile) const;

    // Deletes the temporary files that runs which have ended (killed mid-write) left in the
    // backup folder, its records and the thumbnail folder; a live writer's stay. For the
    // server's start.
    void RemoveStaleCacheTemps() const;

    // Decides for the image at `imagePath`: adopted when a backup with a matching record exists
    // and the recorded result is still there (at the path itself, or for a conversion at the path
    // plus the format's suffix while nothing is at the path); a backup whose bytes are at the
    // path already is dropped; any other backup (no record, another file at the path) is kept
    // aside. Never fails: a backup folder that cannot be used adopts nothing and changes nothing
    // (logged).
    Adoption AdoptBackup(const std::string& imagePath) const;

    // Writes the record of the output file `output` durably (its folder must exist).
    Error SaveResultRecord(const std::string& output, const ResultRecord& record) const;
    // Reads it back; an error when there is none or it cannot be read. With `lookups`, the
    // results folder is checked once for the run and the output's folder looked up there.
    Result<ResultRecord> LoadResultRecord(const std::string& output,
                                          LookupCache* lookups = nullptr) const;
    // Deletes it; none counts as deleted.
    Error DropResultRecord(const std::string& output) const;
    // The record of `output` as its folder's index tells it: only a hint, to be checked as a
    // record read from its file would be before it is taken (it may be older than the file's).
    // None when the index has none, or none that reads.
    std::optional<ResultRecord> KnownRecordHint(const std::string& output,
                                                LookupCache& lookups) const;
    // Reads the index of the output folder `folder` now rather than at its first question.
    void ReadKnownResultsOf(const std::string& folder) const;
    // Tells the index of `output`'s folder a record read from its file, which the index lacked.
    void NoteKnownRecord(const std::string& output, const ResultRecord& record,
                         LookupCache& lookups) const;

    // Every kept backup, oldest first. An unreadable folder lists nothing (logged).
    std::vector<KeptBackup> ListKept() const;
    // Puts the kept backup `id` back: at its image path when nothing is there, else beside it
    // under a free name ("photo.kept.jpg", "photo.kept-2.jpg", ...), never over a file. Returns
    // the path it went to; the kept copy is deleted only once the original is back on disk.
    Result<std::string> RestoreKept(const std::string& id) const;

  private:
    // How an output's record is named: its folder's identity and its encoded base name.
    struct ResultName {
        std::string folder;
        std::string base;
    };
    std::string recordFileOf(const std::string& backupFile) const;
    const std::string& resultDir() const { return resultDir_; }
    Result<ResultName> resultNameOf(const std::string& output,
                                    LookupCache* lookups = nullptr) const;
    std::string resultRecordFile(const ResultName& name) const;
    // The index of an output folder's known results; null when the index folder cannot be used
    // (logged). The second keeps the last one in the run's lookups.
    KnownIndex* indexOf(const std::string& folder) const;
    KnownIndex* indexFor(const std::string& folder, LookupCache& lookups) const;

    const std::string cacheDir_;
    const std::string resultDir_;  // looked at for every known result: joined once
    const std::string knownDir_;
    mutable std::mutex indexMu_;
    mutable std::unordered_map<std::string, std::unique_ptr<KnownIndex>> indexes_;
    // Part of the names of the folders below .kept, with the time and the process ID.
    mutable std::atomic<unsigned> keptCounter_{0};
};

// True when the file at `imagePath` holds the backup's bytes.
Result<bool> BackedUpBytesAreBack(const std::string& backupFile, const std::string& imagePath);

// The file at `path` is a regular file of exactly `size` bytes whose SHA-256 is `sha256`: a result
// this server wrote and nobody changed since. False when it cannot be read.
bool HoldsResult(const std::string& path, std::int64_t size, const std::string& sha256);

// A free name beside `path` with `tag` before its extension: "dir/a.<tag>.png", then
// "dir/a.<tag>-2.png" and so on. Only a hint: create it without replacing.
std::string SideName(const std::string& path, const std::string& tag, int attempt);

}  // namespace vorlin::task
