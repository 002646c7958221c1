/*
 * Watches folders and has the task manager compress the pictures that appear or change in them.
 * Start registers the folders with the system watch and queues what is there already; the first
 * Start to get that far also starts the thread in run. That thread turns system changes into
 * entries of pending_, and checkLocked decides about each one once its file has been quiet for the
 * settle time. What was handled is kept per path in known_, as a stamp and content digests, so
 * that the results of compressions are not queued again. One lock, mu_, guards all of this and
 * stays held during manager calls, hashing and callbacks, but not while run waits for changes.
 */
#include "vorlin/task/watcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/file_status.hpp"

namespace vorlin::task {
namespace {

using Clock = std::chrono::steady_clock;
namespace native = util::path::native;

using native::IsUnder;

// A watched folder's path: clean, so that one folder has one spelling.
std::string FolderText(const std::string& path) {
    return native::Clean(path);
}

}  // namespace

Watcher::Watcher(TaskManager& manager, Settings settings, Callbacks callbacks)
    : manager_(manager), settings_(std::move(settings)), callbacks_(std::move(callbacks)) {}

Watcher::~Watcher() {
    {
        // The lock is released before the join, because run needs it to see stopping_.
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (system_) system_->Wake();
    }
    if (thread_.joinable()) thread_.join();
}

Error Watcher::openLocked() {
    if (system_) return {};
    auto [watch, err] = platform::FolderWatch::Open();
    if (err) return err;
    system_ = std::move(watch);
    // system_ is set before the thread starts, since run uses it without checking it. The caller
    // still holds mu_, so the new thread blocks at its first lock until Start is done.
    thread_ = std::thread([this] { run(); });
    return {};
}

Result<std::vector<Watcher::Watch>> Watcher::Start(const std::vector<std::string>& paths,
                                                   std::shared_ptr<const Option> option) {
    std::lock_guard lock(mu_);
    std::vector<std::string> folders;
    // Every path is checked before anything is changed, so one bad path fails the whole call and
    // leaves the watches as they were. Two spellings of a folder, such as "/p/a" and "/p/./a",
    // become one entry.
    for (const std::string& given : paths) {
        if (!native::IsAbsolute(given))
            return {{}, Error::New(ErrorKind::kInvalid, given + ": not an absolute path")};
        const std::string folder = FolderText(given);
        auto [info, err] = platform::StatusOf(folder);
        if (err)
            return {{},
                    err.Is(ErrorKind::kNotFound)
                        ? Error::New(ErrorKind::kNotFound, given + ": does not exist")
                        : err};
        if (!info.folder) return {{}, Error::New(ErrorKind::kInvalid, given + ": not a folder")};
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    if (Error err = openLocked()) return {{}, err};
    std::vector<std::string> added;
    for (const std::string& folder : folders) {
        if (watches_.count(folder) != 0) continue;
        if (Error err = system_->Add(folder)) {
            // Only folders added by this call are undone; those watched before keep their watch.
            // watches_ has not been touched yet.
            for (const std::string& undo : added) system_->Remove(undo);
            return {{}, err};
        }
        added.push_back(folder);
    }
    std::vector<Watch> started;
    for (const std::string& folder : folders) {
        // A folder already watched keeps its ID and only takes the new option, which then applies
        // to whatever is queued from now on.
        auto [it, fresh] = watches_.try_emplace(folder);
        if (fresh) it->second = {std::to_string(nextId_++), folder, option};
        it->second.option = option;
        started.push_back(it->second);
    }
    if (!added.empty()) log::Info("[watch] +++ {}", fmt::join(added, " "));
    // What is there already: registered now, or registered and never queued since.
    for (const Watch& watch : started) {
        const std::vector<ImagePtr> fresh = manager_.Include({watch.path});
        std::vector<ImagePtr> waiting(fresh.begin(), fresh.end());
        // Include returns only new images, so those registered earlier are looked up here. Stage
        // New leaves out the ones that are queued, running or finished.
        for (const ImagePtr& image : *manager_.ImagesView()) {
            if (!IsUnder(image->path, watch.path) || ignoredLocked(watch, image->path)) continue;
            if (std::find(fresh.begin(), fresh.end(), image) != fresh.end()) continue;
            if (image->CurrentProgress().stage == TaskImage::Stage::New) waiting.push_back(image);
        }
        // The fresh images have not been filtered yet: Include knows nothing of the watch's output
        // folder, and it may register an image as compressed already.
        std::erase_if(waiting, [&](const ImagePtr& image) {
            return ignoredLocked(watch, image->path) || image->IsCompressed();
        });
        queueLocked(watch, waiting);
    }
    return {std::move(started), {}};
}

std::vector<Watcher::Watch> Watcher::Stop(const std::vector<std::string>& idsOrPaths) {
    std::lock_guard lock(mu_);
    std::vector<Watch> stopped;
    for (auto it = watches_.begin(); it != watches_.end();) {
        const Watch& w = it->second;
        const bool named =
            idsOrPaths.empty() ||
            std::any_of(idsOrPaths.begin(), idsOrPaths.end(), [&](const std::string& name) {
                return name == w.id || FolderText(name) == w.path;
            });
        if (!named) {
            ++it;
            continue;
        }
        system_->Remove(w.path);
        // Only the pending entries go. known_ stays, so a file unchanged since it was handled is
        // not queued by a later change event if the folder is watched again.
        std::erase_if(pending_, [&](const auto& entry) { return entry.second.root == w.path; });
        log::Info("[watch] xxx {}", w.path);
        // Copied before the erase, which destroys the element w refers to.
        stopped.push_back(w);
        it = watches_.erase(it);
    }
    // Compared as numbers: as text, "10" would come before "9".
    std::sort(stopped.begin(), stopped.end(),
              [](const Watch& a, const Watch& b) { return std::stoull(a.id) < std::stoull(b.id); });
    return stopped;
}

std::vector<Watcher::Watch> Watcher::List() const {
    std::lock_guard lock(mu_);
    std::vector<Watch> all;
    for (const auto& entry : watches_) all.push_back(entry.second);
    std::sort(all.begin(), all.end(),
              [](const Watch& a, const Watch& b) { return std::stoull(a.id) < std::stoull(b.id); });
    return all;
}

const Watcher::Watch* Watcher::watchOfLocked(const std::string& root) const {
    auto it = watches_.find(root);
    return it == watches_.end() ? nullptr : &it->second;
}

bool Watcher::ignoredLocked(const Watch& watch, const std::string& path) const {
    // Only what the scan would register, and never what the server writes for itself.
    if (!util::IsImageFileName(path) || util::IsTempName(path)) return true;
    // Results written to an output folder inside the watched one would otherwise come back as new
    // pictures.
    if (!watch.option->outputDir.empty() && IsUnder(path, FolderText(watch.option->outputDir)))
        return true;
    return std::any_of(settings_.excluded.begin(), settings_.excluded.end(),
                       [&](const std::string& folder) { return IsUnder(path, folder); });
}

// Each finished write starts the settle time again: with a settle of 500 ms, writes at 0 and 300
// ms make the file due at 800 ms. Changes of a root no longer watched are dropped.
void Watcher::noteLocked(const std::string& root, const std::string& path, bool writing) {
    const Watch* watch = watchOfLocked(root);
    if (!watch || ignoredLocked(*watch, path)) return;
    if (writing) {
        // Still being written: it counts again once it is closed.
        if (auto it = pending_.find(path); it != pending_.end()) it->second.writing = true;
        return;
    }
    Pending& p = pending_[path];
    p.root = root;
    p.due = Clock::now() + settings_.settle;
    p.writing = false;
    auto [stamp, err] = StampOf(path);
    // Without a stamp the entry still waits; checkLocked then takes a first stamp and gives the
    // file another settle time.
    p.stamp = err ? std::nullopt : std::optional(stamp);
}

void Watcher::rescanLocked(const std::string& root) {
    // The system dropped changes: every picture there is looked at again (the versions handled
    // already are known by their digests).
    for (const auto& [path, info] : util::GrepImages({root})) noteLocked(root, path, false);
}

void Watcher::endLocked(const std::string& root, const std::string& why) {
    auto it = watches_.find(root);
    if (it == watches_.end()) return;
    // A copy, because the callback needs the watch after it has been erased.
    const Watch watch = it->second;
    watches_.erase(it);
    system_->Remove(root);
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.root == root; });
    log::Warn("[watch] watch of {} ended: {}", root, why);
    if (callbacks_.onEnded) callbacks_.onEnded(watch, why);
}

// Returns true when the entry is finished with, whether queued or dropped, and false when it must
// stay; due has then been moved on. The cheap tests come first, so that the file is read in full
// only when its stamp is new and no compression of it is pending.
bool Watcher::checkLocked(const std::string& path, Pending& pending) {
    const Watch* watch = watchOfLocked(pending.root);
    if (!watch) return true;
    auto [stamp, statErr] = StampOf(path);
    if (statErr) return true;  // gone again
    const auto later = Clock::now() + settings_.settle;
    // Changed since it was last looked at, or still held by a writer: not settled yet.
    if (!pending.stamp || !(*pending.stamp == stamp) ||
        platform::FolderWatch::WriterMayBeActive(path)) {
        pending.stamp = stamp;
        pending.due = later;
        return false;
    }
    Known& known = known_[path];
    if (known.stamp && *known.stamp == stamp) return true;
    ImagePtr image = manager_.GetImage(path);
    TaskImage::Progress progress;
    if (image) {
        progress = image->CurrentProgress();
        // Our own compression may be writing it: looked at again once it has ended.
        if (progress.stage == TaskImage::Stage::Waiting ||
            progress.stage == TaskImage::Stage::Working) {
            pending.due = later;
            return false;
        }
    }
    auto [digest, digestErr] = util::Sha256OfFile(path);
    if (digestErr) return true;
    // The same content under a new stamp, for instance after a touch. The set can hold both the
    // original and our result: if A was queued and compressed in place to B, then restoring A
    // finds its digest here and does not queue it again.
    if (known.digests.count(digest) != 0) {
        known.stamp = stamp;
        return true;
    }
    // Stage, place and size must all match. A file whose size differs from the recorded result is
    // taken as a new version below.
    if (image && progress.stage == TaskImage::Stage::Compressed && image->IsReplacing() &&
        image->CompressedImagePath() == path && stamp.size == progress.status.compressedSize) {
        // The result we wrote over it.
        known.digests.insert(std::move(digest));
        known.stamp = stamp;
        return true;
    }
    // New, or changed since it was registered: registered afresh, with its sizes now.
    if (image) manager_.Remove({image->id});
    const std::vector<ImagePtr> added = manager_.Include({path});
    std::vector<ImagePtr> waiting;
    for (const ImagePtr& a : added)
        if (!a->IsCompressed()) waiting.push_back(a);
    // Replaces the set instead of adding to it: after a new version C, going back to the earlier A
    // counts as a change and is queued. Set even when nothing is left to queue, so that this
    // version is not examined again.
    known.digests = {std::move(digest)};
    known.stamp = stamp;
    queueLocked(*watch, waiting);
    return true;
}

void Watcher::queueLocked(const Watch& watch, const std::vector<ImagePtr>& images) {
    // Needed for more than speed: Compress takes an empty ID list to mean every registered image.
    if (images.empty()) return;
    std::vector<std::string> ids;
    for (const ImagePtr& image : images) {
        ids.push_back(image->id);
        // Remembered as handled: unchanged, it is never queued again by a watch.
        Known& known = known_[image->path];
        // Stamp and digest are taken before Compress, since a compression may replace the file as
        // soon as it is queued. If either cannot be read, the image is queued all the same.
        if (auto [stamp, err] = StampOf(image->path); !err) known.stamp = stamp;
        if (auto [digest, err] = util::Sha256OfFile(image->path); !err)
            known.digests.insert(std::move(digest));
    }
    // Comes before Compress, so the callback hears of the images before any of these compressions
    // can start. It runs with mu_ held.
    if (callbacks_.onQueued) callbacks_.onQueued(watch, images);
    manager_.Compress(ids, watch.option);
}

void Watcher::run() {
    using namespace std::chrono_literals;
    for (;;) {
        std::chrono::milliseconds timeout = 1000ms;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            const auto now = Clock::now();
            for (const auto& [path, p] : pending_) {
                // Such an entry has no due time to wait for; a later Written change makes it count
                // again.
                if (p.writing) continue;
                // Rounded up, so that 0.4 ms left gives a wait of 1 ms; rounded down it would be
                // 0, and the loop would spin until the entry is due. An overdue entry gives 0.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(std::max(p.due - now, {}));
                timeout = std::min(timeout, left);
            }
        }
        // Waits without the lock, so that Start, Stop and List can run meanwhile. stopping_ is
        // therefore tested again afterwards, and changes may name a root that has been stopped by
        // then.
        std::vector<platform::FolderChange> changes = system_->Wait(timeout);
        std::lock_guard lock(mu_);
        if (stopping_) return;
        for (platform::FolderChange& c : changes) {
            switch (c.kind) {
                case platform::FolderChange::Kind::Written:
                    noteLocked(c.root, c.path, false);
                    break;
                case platform::FolderChange::Kind::Writing:
                    noteLocked(c.root, c.path, true);
                    break;
                case platform::FolderChange::Kind::Lost:
                    if (watchOfLocked(c.root)) rescanLocked(c.root);
                    break;
                case platform::FolderChange::Kind::Ended:
                    endLocked(c.root, c.error);
                    break;
            }
        }
        const auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            // checkLocked changes the entry but adds and removes none in pending_, so the iterator
            // stays valid.
            if (it->second.writing || it->second.due > now || !checkLocked(it->first, it->second))
                ++it;
            else
                it = pending_.erase(it);
        }
    }
}

}  // namespace vorlin::task
