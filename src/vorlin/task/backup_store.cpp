#include "vorlin/task/backup_store.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>

#include "vorlin/cfg/cfg.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/process.hpp"
#include "vorlin/util/private_folder.hpp"
#include "vorlin/util/unique_fd.hpp"

namespace vorlin::task {
namespace {

namespace json = boost::json;

constexpr const char* kRecordFolder = ".record";
constexpr const char* kKeptFolder = ".kept";

std::string NameOf(const std::string& backupFile) {
    const size_t cut = backupFile.find_last_of(util::path::native::kSeparators);
    return cut == std::string::npos ? backupFile : backupFile.substr(cut + 1);
}

std::string RecordFileOf(const std::string& backupFile) {
    return util::path::JoinSlash({BackupDir(), kRecordFolder, NameOf(backupFile)});
}

// A folder inside the private backup folder; nobody else can reach it, so a plain mkdir serves.
Error MakeInner(const std::string& dir) {
    return platform::MakeFolder(dir, 0700, true);
}

std::int64_t Int(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    if (!v || !v->is_int64()) return -1;
    return v->as_int64();
}

}  // namespace

std::string BackupDir() {
    return util::path::JoinSlash({cfg::CFG.CacheDir, "backup"});
}

std::string ThumbnailDir() {
    return util::path::JoinSlash({cfg::CFG.CacheDir, "thumbnail"});
}

std::string BackupFileOf(const std::string& imagePath) {
    return util::path::JoinSlash({BackupDir(), EncodeCacheName(imagePath)});
}

Result<std::string> SaveBackup(const std::string& imagePath) {
    if (Error err = util::EnsurePrivateFolder(BackupDir())) return {{}, err};
    const std::string file = BackupFileOf(imagePath);
    for (int attempt = 0;; ++attempt) {
        // Whatever lies under the name belongs to no image of this run: it moves aside, so the
        // rename below never replaces a backup (and never writes through a planted link).
        if (!platform::LinkStatusOf(file).err) {
            if (Error err = KeepAside(file)) return {{}, err};
        }
        // A record without its backup describes nothing any more.
        if (Error err = util::RemoveFileIfPresent(RecordFileOf(file))) return {{}, err};
        platform::RenameResult copied =
            util::CopyFileAtomic(imagePath, file, {.durable = true, .noReplace = true});
        if (!copied.err) return {file, {}};
        if (copied.errnum != EEXIST || attempt > 0) return {{}, copied.err};
    }
}

Error SaveRecord(const std::string& backupFile, const BackupRecord& record) {
    if (Error err = MakeInner(util::path::JoinSlash({BackupDir(), kRecordFolder}))) return err;
    const json::object o{{"originalSize", record.originalSize},
                         {"resultSize", record.resultSize},
                         {"resultSha256", record.resultSha256},
                         {"format", record.format}};
    return util::WriteFileAtomic(RecordFileOf(backupFile), json::serialize(o), true);
}

Result<BackupRecord> LoadRecord(const std::string& backupFile) {
    const std::string file = RecordFileOf(backupFile);
    util::UniqueFd fd(util::OpenFd(file, O_RDONLY | util::kOpenNoFollow));
    if (!fd.valid()) return {{}, util::SystemError("open", file, errno)};
    std::string text(4096, '\0');
    const auto n = ::read(fd.get(), text.data(), static_cast<unsigned>(text.size()));
    if (n < 0) return {{}, util::SystemError("read", file, errno)};
    text.resize(static_cast<size_t>(n));
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    const Error bad = Error::New("record " + file + " is damaged");
    if (ec || !v.is_object()) return {{}, bad};
    const json::object& o = v.as_object();
    BackupRecord r;
    r.originalSize = Int(o, "originalSize");
    r.resultSize = Int(o, "resultSize");
    const json::value* sha = o.if_contains("resultSha256");
    const json::value* format = o.if_contains("format");
    if (r.originalSize < 0 || r.resultSize < 0 || !sha || !sha->is_string() || !format ||
        !format->is_string())
        return {{}, bad};
    r.resultSha256 = json::value_to<std::string>(*sha);
    r.format = json::value_to<std::string>(*format);
    return {std::move(r), {}};
}

Error PutBack(const std::string& backupFile, const std::string& imagePath) {
    if (Error err = util::EnsurePrivateFolder(BackupDir())) return err;
    return util::CopyFileAtomic(backupFile, imagePath, {.durable = true, .srcNoFollow = true}).err;
}

Result<bool> BackedUpBytesAreBack(const std::string& backupFile, const std::string& imagePath) {
    return util::SameContent(backupFile, imagePath);
}

Error DropBackup(const std::string& backupFile) {
    Error err = util::RemoveFileIfPresent(RecordFileOf(backupFile));
    if (Error removed = util::RemoveFile(backupFile)) return removed;
    // The backup is gone either way; a removal that a crash undoes brings the backup back as a
    // left-over, which the next run adopts or keeps aside like any other: nothing is lost.
    static_cast<void>(platform::SyncFolderOf(backupFile));
    return err;
}

Error KeepAside(const std::string& backupFile) {
    static std::atomic<unsigned> counter{0};
    const std::string kept = util::path::JoinSlash({BackupDir(), kKeptFolder});
    if (Error err = MakeInner(kept)) return err;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string stamp =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
        std::to_string(platform::ProcessId()) + "-" + std::to_string(counter.fetch_add(1));
    const std::string dir = util::path::JoinSlash({kept, stamp});
    if (Error err = platform::MakeFolder(dir, 0700, false)) return err;
    const std::string target = util::path::JoinSlash({dir, NameOf(backupFile)});
    if (Error err = platform::RenameReplacing(backupFile, target).err) return err;
    // The record describes the backup and goes with it when it can; without it the kept backup
    // is still whole, only no longer recognisable by size and hash.
    static_cast<void>(platform::RenameReplacing(RecordFileOf(backupFile),
                                                util::path::JoinSlash({dir, "record"})));
    // The move has happened; one that a crash undoes leaves the backup under its old name, where
    // the next run keeps it aside again.
    static_cast<void>(platform::SyncFolderOf(backupFile));
    log::Info("[task] backup kept aside {} -> {}", backupFile, target);
    return {};
}

Adoption AdoptBackup(const std::string& imagePath) {
    const std::string file = BackupFileOf(imagePath);
    auto [st, statErr] = platform::LinkStatusOf(file);
    if (statErr) return {};
    if (Error err = util::EnsurePrivateFolder(BackupDir())) {
        log::Warn("[task] backup of {} not looked at: {}", imagePath, err.Text());
        return {};
    }
    if (st.regular) {
        if (auto record = LoadRecord(file); !record.err && record.value.format.empty()) {
            auto now = platform::StatusOf(imagePath);
            if (!now.err && now.value.size == record.value.resultSize) {
                auto sha = util::Sha256OfFile(imagePath);
                if (!sha.err && sha.value == record.value.resultSha256)
                    return {true, file, st.size, now.value.size};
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

// Only folders that are ours and private are cleaned; a link in the place of one is left alone,
// and so is everything reached through it.
void RemoveStaleCacheTemps() {
    auto clean = [](const std::string& dir) {
        if (const std::size_t n = util::RemoveStaleTemps(dir); n > 0)
            log::Info("[task] removed {} temporaries of ended runs from {}", n, dir);
    };
    for (const std::string& dir : {BackupDir(), ThumbnailDir()}) {
        if (platform::LinkStatusOf(dir).err) continue;  // not made yet
        if (Error err = util::EnsurePrivateFolder(dir)) {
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
