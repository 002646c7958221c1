#include "vorlin/task/backup_store.hpp"

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "vorlin/img/output_formats.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/task/known_index.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/file_identity.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/private_folder.hpp"
#include "vorlin/util/platform/process.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::task {
namespace {

namespace json = boost::json;

constexpr const char* kRecordFolder = ".record";
constexpr const char* kKeptFolder = ".kept";

std::string NameOf(const std::string& backupFile) {
    const size_t cut = backupFile.find_last_of(util::path::native::kSeparators);
    return cut == std::string::npos ? backupFile : backupFile.substr(cut + 1);
}

// A folder inside the private backup folder; nobody else can reach it, so a plain mkdir serves.
Error MakeInner(const std::string& dir) {
    return platform::MakeFolder(dir, 0700, true);
}

// A record file's text: one small JSON object, never read through a symbolic link. With
// `folder` (the one that holds `file`), opened by its name there.
Result<std::string> ReadRecordFile(const std::string& file,
                                   const platform::OpenFolder* folder = nullptr) {
    constexpr int kFlags = O_RDONLY | platform::kOpenNoFollow;
    auto [fd, openErr] = folder ? folder->OpenFd(util::path::native::Base(file), kFlags)
                                : platform::OpenFd(file, kFlags);
    if (openErr) return {{}, openErr};
    // A record holds a path and a few figures: a few hundred bytes, a little over 4 KiB for the
    // longest path, escaped. Anything past 64 KiB is no record of ours.
    constexpr std::size_t kMaxRecord = 64 * 1024;
    std::string text;
    std::size_t have = 0;
    for (;;) {
        text.resize(have == 0 ? 1024 : std::min(have * 4, kMaxRecord + 1));
        auto [n, readErr] = platform::ReadSomeAt(platform::NativeOf(fd.get()), have,
                                                 text.data() + have, text.size() - have, file);
        if (readErr) return {{}, readErr};
        have += n;
        if (n == 0 || have < text.size() || have > kMaxRecord) break;
    }
    text.resize(have);
    return {std::move(text), {}};
}

// The JSON object of a record file.
Result<json::object> ReadRecordObject(const std::string& file) {
    auto [text, err] = ReadRecordFile(file);
    if (err) return {{}, err};
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object())
        return {{}, Error::New(ErrorKind::kCorrupt, "record " + file + " is damaged")};
    return {std::move(v.as_object()), {}};
}

bool Str(const json::object& o, const char* key, std::string& out) {
    const json::value* v = o.if_contains(key);
    if (!v || !v->is_string()) return false;
    out = json::value_to<std::string>(*v);
    return true;
}

std::int64_t Int(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    if (!v || !v->is_int64()) return -1;
    return v->as_int64();
}

// How the records and the index of an output folder name it: by its identity on disk.
std::string FolderKey(const platform::FileIdentity& folder) {
    return std::to_string(folder.device) + "-" + std::to_string(folder.file);
}

// A look as a record keeps it: times as [seconds, nanoseconds], the identity as decimal texts
// (file numbers may use all 64 bits).
// The format `name` names (protocol::ImageFormatName); None for any other text.
protocol::ImageFormat FormatNamed(std::string_view name) {
    for (const protocol::ImageFormat f :
         {protocol::ImageFormat::Png, protocol::ImageFormat::Jpeg, protocol::ImageFormat::Gif,
          protocol::ImageFormat::Bmp, protocol::ImageFormat::Webp, protocol::ImageFormat::Avif,
          protocol::ImageFormat::Jxl})
        if (protocol::ImageFormatName(f) == name) return f;
    return protocol::ImageFormat::None;
}

json::object LookJson(const FileLook& look) {
    auto time = [](const timespec& t) {
        return json::array{static_cast<std::int64_t>(t.tv_sec),
                           static_cast<std::int64_t>(t.tv_nsec)};
    };
    return {{"size", look.stamp.size},
            {"modified", time(look.stamp.modified)},
            {"changed", time(look.changed)},
            {"device", std::to_string(look.stamp.identity.device)},
            {"file", std::to_string(look.stamp.identity.file)}};
}

std::optional<FileLook> LookFrom(const json::value* v) {
    if (v == nullptr || !v->is_object()) return std::nullopt;
    const json::object& o = v->as_object();
    auto time = [&](const char* key, timespec& out) {
        const json::value* t = o.if_contains(key);
        if (!t || !t->is_array() || t->as_array().size() != 2 || !t->as_array()[0].is_int64() ||
            !t->as_array()[1].is_int64())
            return false;
        out.tv_sec = static_cast<time_t>(t->as_array()[0].as_int64());
        out.tv_nsec = static_cast<long>(t->as_array()[1].as_int64());
        return true;
    };
    auto number = [&](const char* key, std::uint64_t& out) {
        std::string text;
        if (!Str(o, key, text) || text.empty()) return false;
        char* end = nullptr;
        errno = 0;
        out = std::strtoull(text.c_str(), &end, 10);
        return errno == 0 && *end == '\0';
    };
    FileLook look;
    look.stamp.size = Int(o, "size");
    if (look.stamp.size < 0 || !time("modified", look.stamp.modified) ||
        !time("changed", look.changed) || !number("device", look.stamp.identity.device) ||
        !number("file", look.stamp.identity.file))
        return std::nullopt;
    return look;
}

}  // namespace

std::string BackupStore::recordFileOf(const std::string& backupFile) const {
    return util::path::JoinSlash({BackupDir(), kRecordFolder, NameOf(backupFile)});
}

BackupStore::BackupStore(std::string cacheDir)
    : cacheDir_(std::move(cacheDir)),
      resultDir_(util::path::JoinSlash({cacheDir_, "results"})),
      knownDir_(util::path::JoinSlash({cacheDir_, "known"})) {}

BackupStore::~BackupStore() = default;

// The record of an output names its folder by identity, so that every spelling of the folder
// (a trailing separator, "..", a link) finds the same record.
Result<BackupStore::ResultName> BackupStore::resultNameOf(const std::string& output,
                                                          LookupCache* lookups) const {
    auto [folder, err] = lookups ? lookups->FolderIdentityOfFile(output)
                                 : platform::IdentityOf(util::FolderOf(output));
    if (err) return {{}, err};
    return {{FolderKey(folder), EncodeCacheName(util::path::native::Base(output))}, {}};
}

std::string BackupStore::resultRecordFile(const ResultName& name) const {
    // The results folder's path is clean and the names hold no separator: joined as they are.
    return resultDir_ + "/" + name.folder + "-" + name.base;
}

std::string BackupStore::BackupDir() const {
    return util::path::JoinSlash({cacheDir_, "backup"});
}

std::string BackupStore::ThumbnailDir() const {
    return util::path::JoinSlash({cacheDir_, "thumbnail"});
}

std::string BackupStore::BackupFileOf(const std::string& imagePath) const {
    return util::path::JoinSlash({BackupDir(), EncodeCacheName(imagePath)});
}

Result<std::string> BackupStore::SaveBackup(const std::string& imagePath) const {
    if (Error err = platform::EnsurePrivateFolder(BackupDir())) return {{}, err};
    const std::string file = BackupFileOf(imagePath);
    for (int attempt = 0;; ++attempt) {
        // Whatever lies under the name belongs to no image of this run: it moves aside, so the
        // rename below never replaces a backup (and never writes through a planted link).
        if (!platform::LinkStatusOf(file).err) {
            if (Error err = KeepAside(file)) return {{}, err};
        }
        // A record without its backup describes nothing any more.
        if (Error err = platform::RemoveFileIfPresent(recordFileOf(file))) return {{}, err};
        const Error copied =
            util::CopyFileAtomic(imagePath, file, {.durable = true, .noReplace = true});
        if (!copied) return {file, {}};
        if (!copied.Is(ErrorKind::kExists) || attempt > 0) return {{}, copied};
    }
}

Error BackupStore::SaveRecord(const std::string& backupFile, const BackupRecord& record) const {
    if (Error err = MakeInner(util::path::JoinSlash({BackupDir(), kRecordFolder}))) return err;
    const json::object o{{"originalSize", record.originalSize},
                         {"resultSize", record.resultSize},
                         {"resultSha256", record.resultSha256},
                         {"format", record.format}};
    return util::WriteFileAtomic(recordFileOf(backupFile), json::serialize(o), true);
}

Result<BackupRecord> BackupStore::LoadRecord(const std::string& backupFile) const {
    const std::string file = recordFileOf(backupFile);
    auto [o, err] = ReadRecordObject(file);
    if (err) return {{}, err};
    BackupRecord r;
    r.originalSize = Int(o, "originalSize");
    r.resultSize = Int(o, "resultSize");
    if (r.originalSize < 0 || r.resultSize < 0 || !Str(o, "resultSha256", r.resultSha256) ||
        !Str(o, "format", r.format))
        return {{}, Error::New(ErrorKind::kCorrupt, "record " + file + " is damaged")};
    return {std::move(r), {}};
}

Error BackupStore::PutBack(const std::string& backupFile, const std::string& imagePath) const {
    if (Error err = platform::EnsurePrivateFolder(BackupDir())) return err;
    return util::CopyFileAtomic(backupFile, imagePath, {.durable = true, .srcNoFollow = true});
}

Result<bool> BackedUpBytesAreBack(const std::string& backupFile, const std::string& imagePath) {
    return util::SameContent(backupFile, imagePath);
}

Error BackupStore::DropBackup(const std::string& backupFile) const {
    Error err = platform::RemoveFileIfPresent(recordFileOf(backupFile));
    if (Error removed = platform::RemoveFile(backupFile)) return removed;
    // The backup is gone either way; a removal that a crash undoes brings the backup back as a
    // left-over, which the next run adopts or keeps aside like any other: nothing is lost.
    static_cast<void>(platform::SyncFolderOf(backupFile));
    return err;
}

std::size_t BackupStore::DropBackupsBelow(const std::string& folder) const {
    namespace fs = std::filesystem;
    if (platform::LinkStatusOf(BackupDir()).err) return 0;
    if (Error err = platform::EnsurePrivateFolder(BackupDir())) {
        log::Warn("[task] backups below {} not dropped: {}", folder, err.Text());
        return 0;
    }
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    std::vector<std::string> below;
    std::error_code ec;
    for (fs::directory_iterator entry(platform::FsPath(BackupDir()), ec), end; !ec && entry != end;
         entry.increment(ec)) {
        const std::string name = platform::PathText(entry->path().filename());
        std::string imagePath;
        if (DecodeCacheName(name, imagePath) && imagePath.starts_with(prefix))
            below.push_back(util::path::JoinSlash({BackupDir(), name}));
    }
    std::size_t dropped = 0;
    for (const std::string& file : below) {
        if (Error err = DropBackup(file)) {
            log::Warn("[task] backup {} stays: {}", file, err.Text());
        } else {
            ++dropped;
        }
    }
    return dropped;
}

Error BackupStore::KeepAside(const std::string& backupFile) const {
    const std::string kept = util::path::JoinSlash({BackupDir(), kKeptFolder});
    if (Error err = MakeInner(kept)) return err;
    std::string dir;
    for (int attempt = 0;; ++attempt) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const std::string stamp =
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
            "-" + std::to_string(platform::ProcessId()) + "-" +
            std::to_string(keptCounter_.fetch_add(1));
        dir = util::path::JoinSlash({kept, stamp});
        Error err = platform::MakeFolder(dir, 0700, false);
        if (!err) break;
        // Another store of this process on the same folder may have taken the name: the next
        // count gives another one.
        if (attempt == 2 || platform::LinkStatusOf(dir).err) return err;
    }
    const std::string target = util::path::JoinSlash({dir, NameOf(backupFile)});
    if (Error err = platform::RenameReplacing(backupFile, target)) return err;
    // The record describes the backup and goes with it when it can; without it the kept backup
    // is still whole, only no longer recognisable by size and hash.
    static_cast<void>(platform::RenameReplacing(recordFileOf(backupFile),
                                                util::path::JoinSlash({dir, "record"})));
    // The move has happened; one that a crash undoes leaves the backup under its old name, where
    // the next run keeps it aside again.
    static_cast<void>(platform::SyncFolderOf(backupFile));
    log::Info("[task] backup kept aside {} -> {}", backupFile, target);
    return {};
}

bool HoldsResult(const std::string& path, std::int64_t size, const std::string& sha256) {
    auto [st, err] = platform::LinkStatusOf(path);
    if (err || !st.regular || st.size != size) return false;
    auto sha = util::Sha256OfFile(path);
    return !sha.err && sha.value == sha256;
}

Adoption BackupStore::AdoptBackup(const std::string& imagePath) const {
    const std::string file = BackupFileOf(imagePath);
    auto [st, statErr] = platform::LinkStatusOf(file);
    if (statErr) return {};
    if (Error err = platform::EnsurePrivateFolder(BackupDir())) {
        log::Warn("[task] backup of {} not looked at: {}", imagePath, err.Text());
        return {};
    }
    if (st.regular) {
        if (auto record = LoadRecord(file); !record.err) {
            const BackupRecord& r = record.value;
            const img::OutputFormat* target =
                r.format.empty() ? nullptr : img::FindOutputFormat(r.format);
            if (r.format.empty() || target) {
                const std::string output = imagePath + std::string(target ? target->suffix : "");
                // A conversion's original under its old name went once the result was in place;
                // a file there now is someone's, and the backup is not adopted over it.
                const bool pathFree = output == imagePath || platform::LinkStatusOf(imagePath).err;
                if (pathFree && HoldsResult(output, r.resultSize, r.resultSha256))
                    return {true, file, st.size, r.resultSize, r.format};
            }
        }
        if (auto back = BackedUpBytesAreBack(file, imagePath); !back.err && back.value) {
            if (!DropBackup(file)) return {};
        }
    }
    if (Error err = KeepAside(file))
        log::Warn("[task] backup {} stays where it is: {}", file, err.Text());
    return {};
}

std::string ResultRecordText(const ResultRecord& record) {
    json::object o{{"image", record.image},
                   {"size", record.size},
                   {"sha256", record.sha256},
                   {"format", record.format}};
    if (record.source) {
        o["keepDates"] = record.keepDates;
        json::object source = LookJson(*record.source);
        source["sha256"] = record.sourceSha256;
        if (record.sourceFormat != protocol::ImageFormat::None)
            source["format"] = protocol::ImageFormatName(record.sourceFormat);
        o["source"] = std::move(source);
        if (record.output) o["output"] = LookJson(*record.output);
        if (record.distanceHundredths >= 0) o["distance"] = record.distanceHundredths;
        if (record.targetDistance) o["target"] = *record.targetDistance;
    }
    return json::serialize(o);
}

Result<ResultRecord> ParseResultRecord(std::string_view text, const std::string& file) {
    const Error damaged = Error::New(ErrorKind::kCorrupt, "record " + file + " is damaged");
    // Every value is copied out of the parsed record before it goes: its parse needs no heap.
    unsigned char scratch[4096];
    json::monotonic_resource parsed(scratch, sizeof scratch);
    boost::system::error_code ec;
    json::value v = json::parse(text, ec, &parsed);
    if (ec || !v.is_object()) return {{}, damaged};
    const json::object& o = v.as_object();
    ResultRecord r;
    r.size = Int(o, "size");
    if (r.size < 0 || !Str(o, "image", r.image) || !Str(o, "sha256", r.sha256) ||
        !Str(o, "format", r.format))
        return {{}, damaged};
    // The parts that make a result known are read only when whole; without them the record
    // still guards the output.
    const json::value* source = o.if_contains("source");
    const json::value* keepDates = o.if_contains("keepDates");
    r.source = LookFrom(source);
    if (r.source && keepDates && keepDates->is_bool() &&
        Str(source->as_object(), "sha256", r.sourceSha256)) {
        r.keepDates = keepDates->as_bool();
        if (std::string format; Str(source->as_object(), "format", format))
            r.sourceFormat = FormatNamed(format);
        r.output = LookFrom(o.if_contains("output"));
        if (const std::int64_t d = Int(o, "distance"); d >= 0 && d <= INT32_MAX)
            r.distanceHundredths = static_cast<std::int32_t>(d);
        if (const json::value* target = o.if_contains("target")) {
            if (target->is_double()) {
                r.targetDistance = target->get_double();
            } else {
                r.source.reset();  // a target that cannot be read: never taken as known
            }
        }
    } else {
        r.source.reset();
    }
    return {std::move(r), {}};
}

Error BackupStore::SaveResultRecord(const std::string& output, const ResultRecord& record) const {
    if (Error err = platform::EnsurePrivateFolder(resultDir())) return err;
    auto [name, err] = resultNameOf(output);
    if (err) return err;
    const std::string text = ResultRecordText(record);
    if (Error written = util::WriteFileAtomic(resultRecordFile(name), text, true)) return written;
    // After the record: an index line without its record file would be a hint of nothing.
    if (KnownIndex* index = indexOf(name.folder)) index->Put(name.base, text);
    return {};
}

Result<ResultRecord> BackupStore::LoadResultRecord(const std::string& output,
                                                   LookupCache* lookups) const {
    if (!lookups || !lookups->resultsFolderChecked) {
        if (Error err = platform::EnsurePrivateFolder(resultDir())) return {{}, err};
        if (lookups) lookups->resultsFolderChecked = true;
    }
    auto [name, err] = resultNameOf(output, lookups);
    if (err) return {{}, err};
    const std::string file = resultRecordFile(name);
    auto [text, readErr] = ReadRecordFile(file, lookups ? lookups->Opened(resultDir()) : nullptr);
    if (readErr) return {{}, readErr};
    return ParseResultRecord(text, file);
}

std::optional<ResultRecord> BackupStore::KnownRecordHint(const std::string& output,
                                                         LookupCache& lookups) const {
    auto [name, err] = resultNameOf(output, &lookups);
    if (err) return std::nullopt;
    KnownIndex* index = indexFor(name.folder, lookups);
    if (!index) return std::nullopt;
    const std::string_view text = index->Find(name.base);
    if (text.empty()) return std::nullopt;
    auto [record, parseErr] = ParseResultRecord(text, output);
    if (parseErr) return std::nullopt;
    return record;
}

void BackupStore::ReadKnownResultsOf(const std::string& folder) const {
    auto [identity, err] = platform::IdentityOf(folder);
    if (err) return;
    if (KnownIndex* index = indexOf(FolderKey(identity))) index->Read();
}

void BackupStore::NoteKnownRecord(const std::string& output, const ResultRecord& record,
                                  LookupCache& lookups) const {
    auto [name, err] = resultNameOf(output, &lookups);
    if (err) return;
    if (KnownIndex* index = indexFor(name.folder, lookups))
        index->Put(name.base, ResultRecordText(record));
}

Error BackupStore::DropResultRecord(const std::string& output) const {
    auto [name, err] = resultNameOf(output);
    if (err) return err;
    if (Error removed = platform::RemoveFileIfPresent(resultRecordFile(name))) return removed;
    if (KnownIndex* index = indexOf(name.folder)) index->Put(name.base, "");
    return {};
}

KnownIndex* BackupStore::indexOf(const std::string& folder) const {
    std::lock_guard lock(indexMu_);
    auto it = indexes_.find(folder);
    if (it != indexes_.end()) return it->second.get();
    KnownIndex* made = nullptr;
    if (Error err = platform::EnsurePrivateFolder(knownDir_)) {
        log::Warn("[task] no index of known results: {}", err.Text());
    } else {
        auto index = std::make_unique<KnownIndex>(knownDir_ + "/" + folder);
        made = index.get();
        indexes_.emplace(folder, std::move(index));
    }
    return made;
}

KnownIndex* BackupStore::indexFor(const std::string& folder, LookupCache& lookups) const {
    if (lookups.knownFolder != folder || !lookups.knownIndex) {
        lookups.knownFolder = folder;
        lookups.knownIndex = indexOf(folder);
    }
    return lookups.knownIndex;
}

std::string SideName(const std::string& path, const std::string& tag, int attempt) {
    const std::string_view ext = util::path::Extension(path);
    std::string stem = path.substr(0, path.size() - ext.size());
    stem += '.';
    stem += tag;
    if (attempt > 1) {
        stem += '-';
        stem += std::to_string(attempt);
    }
    stem += ext;
    return stem;
}

std::vector<KeptBackup> BackupStore::ListKept() const {
    namespace fs = std::filesystem;
    std::vector<KeptBackup> kept;
    const std::string dir = util::path::JoinSlash({BackupDir(), kKeptFolder});
    if (platform::LinkStatusOf(dir).err) return kept;
    if (Error err = platform::EnsurePrivateFolder(BackupDir())) {
        log::Warn("[task] kept backups not listed: {}", err.Text());
        return kept;
    }
    std::error_code ec;
    for (fs::directory_iterator stamp(platform::FsPath(dir), ec), end; !ec && stamp != end;
         stamp.increment(ec)) {
        if (!stamp->is_directory(ec) || stamp->is_symlink(ec)) continue;
        for (fs::directory_iterator entry(stamp->path(), ec); !ec && entry != end;
             entry.increment(ec)) {
            const std::string name = platform::PathText(entry->path().filename());
            KeptBackup k;
            if (!DecodeCacheName(name, k.imagePath)) continue;  // the record beside it
            auto [st, err] = platform::LinkStatusOf(platform::PathText(entry->path()));
            if (err || !st.regular) continue;
            k.id = platform::PathText(stamp->path().filename()) + "/" + name;
            k.size = st.size;
            k.modifiedSeconds = st.times.modified.tv_sec;
            kept.push_back(std::move(k));
        }
        ec.clear();
    }
    // Stamps begin with the time in nanoseconds: shorter is older.
    std::sort(kept.begin(), kept.end(), [](const KeptBackup& a, const KeptBackup& b) {
        return a.id.size() != b.id.size() ? a.id.size() < b.id.size() : a.id < b.id;
    });
    return kept;
}

Result<std::string> BackupStore::RestoreKept(const std::string& id) const {
    const size_t cut = id.find('/');
    const std::string stamp = id.substr(0, cut);
    const std::string name = cut == std::string::npos ? std::string() : id.substr(cut + 1);
    std::string imagePath;
    const Error unknown = Error::New(ErrorKind::kNotFound, "no kept original " + id);
    if (cut == std::string::npos || stamp.empty() ||
        stamp.find_first_of("/\\.") != std::string::npos || !DecodeCacheName(name, imagePath) ||
        imagePath.empty())
        return {{}, unknown};
    if (Error err = platform::EnsurePrivateFolder(BackupDir())) return {{}, err};
    const std::string dir = util::path::JoinSlash({BackupDir(), kKeptFolder, stamp});
    const std::string file = util::path::JoinSlash({dir, name});
    auto [st, statErr] = platform::LinkStatusOf(file);
    if (statErr || !st.regular) return {{}, unknown};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string target = attempt == 0 ? imagePath : SideName(imagePath, "kept", attempt);
        const Error copied = util::CopyFileAtomic(
            file, target, {.durable = true, .noReplace = true, .srcNoFollow = true});
        if (copied.Is(ErrorKind::kExists)) continue;
        if (copied) return {{}, copied};
        // The original is on disk at `target`: the kept copy has done its work.
        static_cast<void>(platform::RemoveFileIfPresent(util::path::JoinSlash({dir, "record"})));
        static_cast<void>(platform::RemoveFile(file));
        std::error_code ec;
        std::filesystem::remove(platform::FsPath(dir), ec);
        log::Info("[task] kept original {} restored to {}", id, target);
        return {target, {}};
    }
    return {{}, Error::New(ErrorKind::kExists, "no free name beside " + imagePath)};
}

// Only folders that are ours and private are cleaned; a link in the place of one is left alone,
// and so is everything reached through it.
void BackupStore::RemoveStaleCacheTemps() const {
    auto clean = [](const std::string& dir) {
        if (const std::size_t n = util::RemoveStaleTemps(dir); n > 0)
            log::Info("[task] removed {} temporaries of ended runs from {}", n, dir);
    };
    for (const std::string& dir : {BackupDir(), ThumbnailDir(), knownDir_}) {
        if (platform::LinkStatusOf(dir).err) continue;  // not made yet
        if (Error err = platform::EnsurePrivateFolder(dir)) {
            log::Warn("[task] {} not cleaned: {}", dir, err.Text());
            continue;
        }
        clean(dir);
        if (dir != BackupDir()) continue;
        const std::string records = util::path::JoinSlash({dir, kRecordFolder});
        if (auto st = platform::LinkStatusOf(records); !st.err && st.value.folder) clean(records);
    }
}

}  // namespace vorlin::task
