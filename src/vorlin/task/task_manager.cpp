#include "vorlin/task/task_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include "vorlin/task/cache_name.hpp"
#include "vorlin/task/errors.hpp"
#include "vorlin/task/file_ops.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/file_identity.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/processors.hpp"
#include "vorlin/util/scope_exit.hpp"

namespace vorlin::task {

TaskManager::TaskManager(const Settings& settings, std::size_t slots)
    : resources_(MakeResources(settings)), parallel_(std::max<std::size_t>(slots, 1)) {
    dispatcher_ = std::thread([this] { DispatchForever(); });
}

TaskManager::~TaskManager() {
    {
        std::lock_guard lock(wakeMu_);
        stopping_ = true;
    }
    wakeCv_.notify_all();
    dispatcher_.join();
    // The runs taken already are reported before the manager goes.
    {
        std::lock_guard lock(reportMu_);
        reportsEnd_ = true;
    }
    reportCv_.notify_all();
    if (reporter_.joinable()) reporter_.join();
}

void TaskManager::wake() {
    {
        std::lock_guard lock(wakeMu_);
        queued_ = true;
    }
    wakeCv_.notify_one();
}

ImagePtr TaskManager::lookup(const std::string& idOrPath) const {
    if (auto it = id2image_.find(idOrPath); it != id2image_.end()) return it->second;
    if (auto it = path2image_.find(idOrPath); it != path2image_.end()) return it->second.image;
    return nullptr;
}

bool TaskManager::has(const std::string& path) const {
    return path2image_.count(path) != 0;
}

bool TaskManager::registerImage(const ImagePtr& image, const FileKey* file) {
    // Includes register in ascending path order, most often past every path there: then the
    // hint makes both the check for the path and its insertion constant time.
    auto at = path2image_.emplace_hint(path2image_.end(), image->path, Registered{image, file});
    if (at->second.image != image) return false;
    id2image_.emplace(image->id, image);
    listing_.reset();
    return true;
}

void TaskManager::unregister(const ImagePtr& image) {
    auto it = path2image_.find(image->path);
    if (it == path2image_.end()) return;
    // Erase the ID first: its key views the image's own ID, which stays alive with `image`.
    id2image_.erase(image->id);
    // Found first and erased by position: the key the entry points to is the one that goes.
    if (const FileKey* file = it->second.file) registeredFiles_.erase(registeredFiles_.find(*file));
    path2image_.erase(it);
    listing_.reset();
    waitingQueue_.Remove(image);
    image->markWaiting(false);
}

namespace {

// Names in the backup folder, listed once per scan, so that only images with a backup are looked
// at more closely; empty when there is no backup folder.
std::unordered_set<std::string> BackupNames(const std::string& backupDir) {
    std::unordered_set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(platform::FsPath(backupDir), ec), end;
         !ec && it != end; it.increment(ec))
        names.insert(platform::PathText(it->path().filename()));
    return names;
}

// Backups whose image lies below one of the given paths (by their text) but is not on disk: a
// conversion in place leaves nothing at the image's own path, so the scan cannot find it.
std::vector<std::string> VanishedImagesWithBackups(const std::unordered_set<std::string>& backups,
                                                   const std::vector<std::string>& given) {
    std::vector<std::string> roots;
    for (const std::string& g : given)
        if (!g.empty()) roots.push_back(util::path::native::Clean(g));
    std::vector<std::string> found;
    for (const std::string& name : backups) {
        std::string path;
        if (!DecodeCacheName(name, path) || !util::IsImageFileName(path)) continue;
        const bool below = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
            return util::path::native::IsUnder(path, root);
        });
        if (below && platform::LinkStatusOf(path).err) found.push_back(std::move(path));
    }
    return found;
}

// A count that one thread raises as it goes and another waits for.
class Progress {
  public:
    // `last`: the count goes no further.
    void Raise(std::size_t to, bool last) {
        {
            std::lock_guard lock(mu_);
            count_ = to;
            last_ = last;
        }
        cv_.notify_one();
    }
    // Waits until the count passes `seen` or goes no further: the count, and whether it is the
    // last.
    std::pair<std::size_t, bool> WaitPast(std::size_t seen) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return count_ > seen || last_; });
        return {count_, last_};
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t count_ = 0;
    bool last_ = false;
};

}  // namespace

std::optional<TaskManager::FileKey> TaskManager::keyOf(const std::string& path, bool isSymlink,
                                                       FolderIdentities& folders) {
    std::string resolved;
    if (isSymlink) {
        std::error_code ec;
        std::filesystem::path canonical = std::filesystem::canonical(platform::FsPath(path), ec);
        if (ec) return std::nullopt;
        resolved = platform::PathText(canonical);
    }
    const std::string& target = isSymlink ? resolved : path;
    // The folder as the path spells it (up to its last separator): the same spelling is the same
    // folder, and an include's images come folder by folder.
    std::size_t cut = target.size();
    while (cut > 0 && !util::path::native::IsSeparator(target[cut - 1])) --cut;
    const std::string_view spelled(target.data(), cut);
    if (!folders.hasLast || spelled != folders.lastSpelled) {
        const std::string folder = util::FolderOf(target);
        auto it = folders.byFolder.find(folder);
        if (it == folders.byFolder.end()) {
            auto [id, err] = platform::IdentityOf(folder);
            it = folders.byFolder.emplace(folder, err ? std::nullopt : std::optional(id)).first;
        }
        folders.lastSpelled.assign(spelled);
        folders.last = it->second;
        folders.hasLast = true;
    }
    if (!folders.last) return std::nullopt;
    return FileKey{folders.last->device, folders.last->file, util::path::native::Base(target)};
}

std::vector<ImagePtr> TaskManager::Include(const std::vector<std::string>& paths) {
    std::vector<ImagePtr> added;
    {
        std::lock_guard lock(mu_);
        added = includeLocked(paths);
    }
    if (const LibraryCallbacks cb = libraryCallbacks(); cb.onAdded && !added.empty())
        cb.onAdded(added);
    return added;
}

std::vector<ImagePtr> TaskManager::includeLocked(const std::vector<std::string>& paths) {
    auto found = util::SortedImages(paths);
    struct Fresh {
        std::string path;
        platform::FileInfo info;
        bool vanished = false;  // not on disk; only a converted result and its backup are
        bool samePath = false;  // as the one before
        // Once it is decided that the image registers: its file's key, the backup it adopts,
        // its ID.
        const FileKey* file = nullptr;
        const Adoption* adoption = nullptr;
        std::int64_t id = 0;
    };
    std::vector<Fresh> fresh;
    fresh.reserve(found.size());
    for (auto& [path, info] : found) {
        // The server's own temporary files are never images; those a killed run left behind go.
        if (util::IsTempName(path)) {
            if (util::IsStaleTemp(path)) static_cast<void>(platform::RemoveFile(path));
            continue;
        }
        if (!has(path)) fresh.push_back({std::move(path), info});
    }
    const std::unordered_set<std::string> backups = BackupNames(Backups().BackupDir());
    // The scan's files come sorted; the vanished ones join them in order.
    const auto byPath = [](const Fresh& a, const Fresh& b) { return a.path < b.path; };
    const std::size_t scanned = fresh.size();
    for (std::string& path : VanishedImagesWithBackups(backups, paths))
        if (!has(path)) fresh.push_back({std::move(path), {}, true});
    if (fresh.size() > scanned) {
        std::sort(fresh.begin() + static_cast<std::ptrdiff_t>(scanned), fresh.end(), byPath);
        std::inplace_merge(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(scanned),
                           fresh.end(), byPath);
        // A file gone since the scan is there twice.
        for (std::size_t i = 1; i < fresh.size(); ++i)
            fresh[i].samePath = fresh[i].path == fresh[i - 1].path;
    }
    FolderIdentities folders;
    // Grown once for the whole include rather than rehashed on the way.
    id2image_.reserve(id2image_.size() + fresh.size());
    registeredFiles_.reserve(registeredFiles_.size() + fresh.size());

    // Each image is decided here, in path order (its file's key, an adoption, its ID), and moved
    // to the front of `fresh`; the images are made in that order (in a large include on a thread
    // of their own while the next are decided) and registered in that order.
    std::deque<Adoption> adoptions;  // its elements stay where they are while more are added
    std::vector<ImagePtr> added(fresh.size());
    const auto make = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            Fresh& f = fresh[i];
            const Adoption* adoption = f.adoption;
            added[i] = NewTaskImage(resources_, f.id, std::move(f.path),
                                    adoption ? adoption->originalSize : f.info.size);
            if (adoption)
                added[i]->adopt(adoption->backupFile, adoption->compressedSize, adoption->format);
        }
    };
    Progress decidedUpTo, madeUpTo;
    std::exception_ptr makerFailed;  // set before madeUpTo's last raise, read after it
    std::thread maker;
    if (fresh.size() >= kThreadedIncludeFrom && platform::AvailableProcessors() > 1) {
        try {
            maker = std::thread([&] {
                platform::SpreadNewThread();
                std::size_t done = 0;
                try {
                    for (bool last = false; !last;) {
                        std::size_t ready = 0;
                        std::tie(ready, last) = decidedUpTo.WaitPast(done);
                        make(done, ready);
                        done = ready;
                        madeUpTo.Raise(done, last);
                    }
                } catch (...) {
                    makerFailed = std::current_exception();
                    madeUpTo.Raise(done, true);
                }
            });
        } catch (const std::system_error&) {
            // No thread to spare: made here instead.
        }
    }
    std::size_t decided = 0;     // fresh[0, decided) register
    std::size_t registered = 0;  // of those
    // However the include ends, the maker ends first, and the images decided but not registered
    // give their files' keys back.
    const util::ScopeExit finish([&] {
        if (maker.joinable()) {
            decidedUpTo.Raise(decided, true);
            maker.join();
        }
        for (std::size_t i = registered; i < decided; ++i)
            if (fresh[i].file) registeredFiles_.erase(registeredFiles_.find(*fresh[i].file));
    });
    bool pathTaken = false;  // by one of the images decided
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        Fresh& f = fresh[i];
        if (!f.samePath) {
            pathTaken = false;
        } else if (pathTaken) {
            continue;
        }
        // The file's key, taken before its image exists: another spelling of a registered file
        // (or of one decided just now) finds it taken.
        const FileKey* file = nullptr;
        if (!f.vanished) {
            if (std::optional<FileKey> key = keyOf(f.path, f.info.isSymlink, folders)) {
                auto [slot, taken] = registeredFiles_.insert(std::move(*key));
                if (!taken) continue;
                file = &*slot;
            }
        }
        util::ScopeExit giveBack([&] { registeredFiles_.erase(registeredFiles_.find(*file)); });
        if (!file) giveBack.Release();
        // A backup left by an earlier run: the image is taken over as compressed in place when
        // the result that run wrote is still there.
        const Adoption* adoption = nullptr;
        if (!backups.empty() && backups.count(EncodeCacheName(f.path)) != 0) {
            Adoption found = Backups().AdoptBackup(f.path);
            if (found.adopted) adoption = &adoptions.emplace_back(std::move(found));
        }
        if (f.vanished && !adoption) continue;
        Fresh& next = fresh[decided];
        if (&next != &f) next = std::move(f);
        next.file = file;
        next.adoption = adoption;
        next.id = TakeImageId();
        ++decided;
        giveBack.Release();
        pathTaken = true;
        if (maker.joinable() && decided % kDecidedBatch == 0) decidedUpTo.Raise(decided, false);
    }
    if (maker.joinable()) {
        decidedUpTo.Raise(decided, true);
    } else {
        make(0, decided);
    }
    std::size_t kept = 0;
    while (registered < decided) {
        std::size_t ready = decided;
        if (maker.joinable()) {
            bool last = false;
            std::tie(ready, last) = madeUpTo.WaitPast(registered);
            // Read only once the maker is done with it.
            if (last && makerFailed) std::rethrow_exception(makerFailed);
        }
        for (; registered < ready; ++registered) {
            ImagePtr& image = added[registered];
            if (!registerImage(image, fresh[registered].file)) {
                if (const FileKey* file = fresh[registered].file)
                    registeredFiles_.erase(registeredFiles_.find(*file));
                continue;
            }
            if (kept != registered) added[kept] = std::move(image);
            ++kept;
        }
    }
    added.resize(kept);
    return added;
}

std::vector<ImagePtr> TaskManager::Images() {
    return *ImagesView();
}

TaskManager::ImageList TaskManager::ImagesView() {
    std::lock_guard lock(mu_);
    if (!listing_) {
        auto all = std::make_shared<std::vector<ImagePtr>>();
        all->reserve(path2image_.size());
        for (const auto& entry : path2image_) all->push_back(entry.second.image);  // by path bytes
        listing_ = std::move(all);
    }
    return listing_;
}

ImagePtr TaskManager::GetImage(const std::string& idOrPath) {
    std::lock_guard lock(mu_);
    return lookup(idOrPath);
}

void TaskManager::Compress(const std::vector<std::string>& ids,
                           std::shared_ptr<const Option> option) {
    if (option && !option->outputDir.empty() && !option->force) {
        // The dispatcher reads the output folder's index of known results while the images are
        // found and queued here: its first check then rarely waits for it.
        {
            std::lock_guard lock(wakeMu_);
            prefetch_ = option->outputDir;
        }
        wakeCv_.notify_all();
    }
    {
        std::lock_guard lock(mu_);
        std::vector<ImagePtr> images;
        if (ids.empty()) {
            for (const auto& entry : id2image_) images.push_back(entry.second);
        } else {
            for (const auto& id : ids)
                if (ImagePtr image = lookup(id)) images.push_back(std::move(image));
        }
        std::vector<std::string> queued;
        for (const ImagePtr& image : images) {
            image->SetOption(option);
            // Marked first: a compression that takes the image at once clears the mark.
            image->markWaiting(true);
            queued.push_back(image->id);
        }
        // Said before the images join the queue, so before any of them can start.
        if (const LibraryCallbacks cb = libraryCallbacks(); cb.onQueued && !queued.empty())
            cb.onQueued(queued);
        for (const ImagePtr& image : images) waitingQueue_.Append(image);
    }
    wake();
}

void TaskManager::Restore(const std::vector<std::string>& ids, TaskImage::OnEdited onEdited) {
    std::vector<std::string> restored;
    {
        std::lock_guard lock(mu_);
        for (const auto& id : ids) {
            ImagePtr image = lookup(id);
            if (!image) continue;
            // Answered the same whatever happens: an image that is not compressed is left as it
            // is, and one whose original cannot be put back (or whose result the user changed)
            // stays compressed with its backup held.
            const bool wasCompressed = image->IsCompressed();
            static_cast<void>(image->Restore(onEdited));
            const bool dequeued = waitingQueue_.Remove(image);
            if (dequeued) image->markWaiting(false);
            if ((wasCompressed && !image->IsCompressed()) || dequeued)
                restored.push_back(image->id);
        }
    }
    if (const LibraryCallbacks cb = libraryCallbacks(); cb.onRestored && !restored.empty())
        cb.onRestored(restored);
}

void TaskManager::Remove(const std::vector<std::string>& ids) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mu_);
        for (const auto& id : ids) {
            ImagePtr image = lookup(id);
            if (!image) continue;
            removeLocked(image);
            removed.push_back(image->id);
        }
    }
    if (const LibraryCallbacks cb = libraryCallbacks(); cb.onRemoved && !removed.empty())
        cb.onRemoved(removed);
}

void TaskManager::removeLocked(const ImagePtr& image) {
    unregister(image);
    std::lock_guard hold(image->mu_);
    image->retire();
    // A backup that cannot be put back stays in the cache, where the next run's adoption finds
    // it; the image leaves the registry either way.
    static_cast<void>(
        image->unbackup(image->effectivePlacement(), TaskImage::IfEdited::KeepBackupAside));
    // A thumbnail left behind is only a cache entry: its removal may fail without harm.
    if (std::string thumb = image->thumbnailPath(); !thumb.empty())
        static_cast<void>(platform::RemoveFileIfPresent(thumb));
}

void TaskManager::SetCallbacks(ImageCallback onStart, ImageCallback onSuccess,
                               FailureCallback onFailed) {
    std::lock_guard lock(callbacksMu_);
    callbacks_.onStart = std::move(onStart);
    callbacks_.onSuccess = std::move(onSuccess);
    callbacks_.onFailed = std::move(onFailed);
}

void TaskManager::SetKnownCallback(ImageCallback onKnown) {
    std::lock_guard lock(callbacksMu_);
    callbacks_.onKnown = std::move(onKnown);
}

void TaskManager::SetKnownResultsCallback(ImagesCallback onKnownResults) {
    std::lock_guard lock(callbacksMu_);
    callbacks_.onKnownResults = std::move(onKnownResults);
}

void TaskManager::SetLibraryCallbacks(LibraryCallbacks callbacks) {
    std::lock_guard lock(callbacksMu_);
    library_ = std::move(callbacks);
}

TaskManager::Callbacks TaskManager::callbacks() const {
    std::lock_guard lock(callbacksMu_);
    return callbacks_;
}

TaskManager::LibraryCallbacks TaskManager::libraryCallbacks() const {
    std::lock_guard lock(callbacksMu_);
    return library_;
}

void TaskManager::DispatchForever() {
    using namespace std::chrono_literals;
    // How many queued images one run of known-result checks may take: doubled after a run whose
    // every image was known, one again after any that was not. A folder compressed for the
    // first time so never has more than one image out of the queue before its compression
    // starts, and a second run over it soon checks hundreds at once.
    std::size_t run = 1;
    for (;;) {
        workers_.remove_if([](Worker& w) {
            if (!w.done->load()) return false;
            w.thread.join();
            return true;
        });
        std::optional<std::string> prefetch;
        {
            std::lock_guard lock(wakeMu_);
            if (stopping_) break;
            prefetch.swap(prefetch_);
        }
        if (prefetch) resources_->backups.ReadKnownResultsOf(*prefetch);
        ImagePtr image = waitingQueue_.Pop();
        if (!image) {
            // Queueing wakes the dispatcher at once; the 100 ms bound stays so that workers that
            // have finished are joined (above) while nothing new is queued.
            std::unique_lock lock(wakeMu_);
            wakeCv_.wait_for(lock, 100ms, [&] { return queued_ || stopping_ || prefetch_; });
            queued_ = false;
            continue;
        }
        if (!image->MayTakeKnownResult()) {
            StartCompression(image);
            continue;
        }
        // The images that follow in the queue join the run while they too may be known; the
        // first that may not is started after it.
        std::vector<ImagePtr> candidates{std::move(image)};
        ImagePtr next;
        while (candidates.size() < run && (next = waitingQueue_.Pop())) {
            if (!next->MayTakeKnownResult()) break;
            candidates.push_back(std::move(next));
            next.reset();
        }
        const std::vector<ImagePtr> unknown = TakeKnownResults(candidates);
        run = unknown.empty() ? std::min(run * 2, kMaxKnownRun) : 1;
        for (const ImagePtr& u : unknown) StartCompression(u);
        if (next) StartCompression(next);
    }
    for (Worker& w : workers_) w.thread.join();
    workers_.clear();
}

void TaskManager::StartCompression(const ImagePtr& image) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, image, done] {
                            CompressOne(image);
                            done->store(true);
                        }),
                        done});
    // The compression starts before it takes its slot, the order the design fixes: with every
    // slot held, Put blocks here while one more compression already runs, so at most N + 1 run
    // at once and nothing more is popped until one ends.
    parallel_.Put();
}

std::vector<ImagePtr> TaskManager::TakeKnownResults(const std::vector<ImagePtr>& candidates) {
    // A known result costs a look at two files and their record, no tool: the checks of a run
    // share a few threads, each taking a stretch of the queue (whose images mostly share a
    // folder) with lookups of its own.
    std::vector<char> taken(candidates.size(), 0);
    const auto check = [&](std::size_t from, std::size_t to) {
        LookupCache lookups;
        for (std::size_t i = from; i < to; ++i)
            taken[i] = candidates[i]->TakeKnownResult(lookups) ? 1 : 0;
    };
    const std::size_t n = candidates.size();
    const std::size_t threads = std::min(Slots(), kMaxCheckThreads);
    // Parts smaller than a thread's share, handed out as threads come free: a part slowed by a
    // look the disk cache lacked holds the run up by little.
    const std::size_t parts =
        std::min(threads * kPartsPerThread, (n + kChecksPerPart - 1) / kChecksPerPart);
    if (parts <= 1) {
        check(0, n);
    } else {
        if (!checkers_) checkers_ = std::make_unique<img::ThreadPool>(threads - 1);
        checkers_->ParallelFor(static_cast<unsigned>(parts), [&](unsigned part) {
            check(n * part / parts, n * (part + 1) / parts);
        });
    }
    std::vector<ImagePtr> known;
    std::vector<ImagePtr> unknown;
    for (std::size_t i = 0; i < n; ++i) (taken[i] ? known : unknown).push_back(candidates[i]);
    if (!known.empty()) QueueReport(std::move(known));
    return unknown;
}

void TaskManager::QueueReport(std::vector<ImagePtr> known) {
    if (!reporter_.joinable()) reporter_ = std::thread([this] { ReportForever(); });
    {
        std::unique_lock lock(reportMu_);
        reportCv_.wait(lock, [&] { return reports_.size() < kReportsAhead; });
        reports_.push_back(std::move(known));
    }
    reportCv_.notify_all();
}

void TaskManager::ReportForever() {
    for (;;) {
        std::vector<ImagePtr> run;
        {
            std::unique_lock lock(reportMu_);
            reportCv_.wait(lock, [&] { return !reports_.empty() || reportsEnd_; });
            if (reports_.empty()) return;
            run = std::move(reports_.front());
            reports_.pop_front();
        }
        reportCv_.notify_all();
        ReportKnown(run);
    }
}

void TaskManager::ReportKnown(const std::vector<ImagePtr>& images) {
    const Callbacks cb = callbacks();
    {
        // One write for the run's lines.
        log::Lines lines;
        for (const ImagePtr& image : images)
            lines.Info("[task] compress === {} {} {}", image->path, image->CompressedImagePath(),
                       static_cast<long long>(image->CompressedSize()));
    }
    if (cb.onKnownResults) {
        for (const ImagePtr& image : images) {
            image->markWorking();
            image->markDone({});
        }
        cb.onKnownResults(images);
        return;
    }
    for (const ImagePtr& image : images) {
        image->markWorking();
        if (cb.onStart) cb.onStart(image);
        if (cb.onKnown) cb.onKnown(image);
        image->markDone({});
        if (cb.onSuccess) cb.onSuccess(image);
    }
}

void TaskManager::CompressOne(const ImagePtr& image) {
    // Whatever way the compression ends, its last act is to free a slot.
    struct FreeSlot {
        SlotCounter& slots;
        ~FreeSlot() { slots.Take(); }
    } freeSlot{parallel_};

    const Callbacks cb = callbacks();
    log::Info("[task] compress ... {}", image->path);
    image->markWorking();
    if (cb.onStart) cb.onStart(image);

    if (Error err = image->Compress()) {
        log::Info("[task] compress !!! {} {}", image->path, err.Text());
        image->markDone(err);
        if (cb.onFailed)
            cb.onFailed(image,
                        err == kErrorCompressLarger ? kErrorCompressLarger : kErrorCompressFailed);
        return;
    }
    const std::string output = image->CompressedImagePath();
    auto [size, sizeErr] = FileSize(output);
    if (sizeErr) {
        log::Info("[task] compress !!! {} {}", image->path, sizeErr.Text());
        image->markDone(sizeErr);
        if (cb.onFailed) cb.onFailed(image, kErrorCompressFileFailed);
        return;
    }
    log::Info("[task] compress >>> {} {}", image->path, static_cast<long long>(size));
    image->markDone({});
    if (cb.onSuccess) cb.onSuccess(image);
}

}  // namespace vorlin::task
