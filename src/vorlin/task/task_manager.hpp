#pragma once
// The registry of images and the compression engine.
//
// The registry finds images by ID and by path. Compress queues images; the dispatcher thread pops
// them one by one and runs each compression on a thread of its own. It starts a compression and
// then puts a token into the slot counter (N tokens), so at most N + 1 compressions run at once.
// Each compression reports one start and then one success or failure through the callbacks.
// Images whose output folder holds their known result are taken in runs instead: checked on a
// few threads, reported in order by a reporter thread (see SetKnownResultsCallback).
// Changes to the library (images registered, removed, restored, queued) are reported through
// the library callbacks, once per operation, after it.
//
// Locks, outermost first: the manager lock (held for the whole of every public operation, the
// directory scan of Include included), an image's lock, the queue's lock. The dispatcher and the
// compression threads never take the manager lock, and no lock is held while a callback runs
// (but for onQueued, see LibraryCallbacks).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlin/img/thread_pool.hpp"
#include "vorlin/task/image_queue.hpp"
#include "vorlin/task/option.hpp"
#include "vorlin/task/settings.hpp"
#include "vorlin/task/slot_counter.hpp"
#include "vorlin/task/task_image.hpp"
#include "vorlin/util/error.hpp"
#include "vorlin/util/platform/file_identity.hpp"
#include "vorlin/util/platform/processors.hpp"

namespace vorlin::task {

class TaskManager {
  public:
    using ImageCallback = std::function<void(const ImagePtr&)>;
    using FailureCallback = std::function<void(const ImagePtr&, const Error&)>;
    using ImagesCallback = std::function<void(const std::vector<ImagePtr>&)>;

    // Called with what an operation changed, never with an empty list, each by the thread that
    // asked for the change (concurrent operations may report in either order), after it and
    // without a lock; but onQueued runs under the manager lock, before the images join the
    // queue, so that it comes before the start of any of their compressions. None may call the
    // manager.
    struct LibraryCallbacks {
        std::function<void(const std::vector<ImagePtr>&)> onAdded;  // Include: the new images
        using Ids = std::function<void(const std::vector<std::string>&)>;
        Ids onRemoved;   // Remove: the images unregistered
        Ids onRestored;  // Restore: the images restored or taken out of the queue
        Ids onQueued;    // Compress: the images queued
    };

    // An empty registry and queue, do-nothing callbacks, `slots` tokens; starts the dispatcher.
    // The images work with the cache folder and the tools the settings name.
    explicit TaskManager(const Settings& settings,
                         std::size_t slots = platform::AvailableProcessors());
    // Stops the dispatcher and waits for the running compressions; queued images stay unrun.
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Scans the paths and registers the image files not registered yet, IDs handed out in
    // ascending byte order of path. Returns the new images only, in that order. A file is
    // registered once, whatever spelling or link reached it ("p/a.png", "p/./a.png", a linked
    // folder): the first registration stands. An image whose backup an earlier run left in the
    // cache is registered as compressed in place when the result that run wrote is still there
    // (see AdoptBackup), a converted one too although nothing is left at its own path; the
    // server's temporary files are skipped, and deleted when the run that wrote them is gone.
    std::vector<ImagePtr> Include(const std::vector<std::string>& paths);
    // Every registered image, in ascending byte order of path.
    std::vector<ImagePtr> Images();
    using ImageList = std::shared_ptr<const std::vector<ImagePtr>>;
    // The same list, shared and never changed: it is made once per change of the registry, so
    // concurrent listings neither copy it nor touch each image's reference count.
    ImageList ImagesView();
    // By ID first, then by path; nullptr when neither finds one.
    ImagePtr GetImage(const std::string& idOrPath);
    // Gives the images (all registered ones for an empty list) the option and queues them.
    // Entries may be IDs or paths; unknown ones are skipped.
    void Compress(const std::vector<std::string>& ids, std::shared_ptr<const Option> option);
    // Undoes the compression of the images and takes them out of the queue. An image whose result
    // the user changed stays compressed unless `onEdited` moves the edit aside.
    void Restore(const std::vector<std::string>& ids,
                 TaskImage::OnEdited onEdited = TaskImage::OnEdited::Refuse);
    // Unregisters the images, puts back originals that backups hold (an original whose result the
    // user changed is kept aside under the backup folder instead), deletes their thumbnails.
    void Remove(const std::vector<std::string>& ids);

    // Install before compressions run; an empty function does nothing.
    void SetCallbacks(ImageCallback onStart, ImageCallback onSuccess, FailureCallback onFailed);
    // Install before requests come; an empty function does nothing.
    void SetLibraryCallbacks(LibraryCallbacks callbacks);
    // Called for an image whose compression took the known result its output folder held
    // (TaskImage::TakeKnownResult), between its start and its success. Install before
    // compressions run; an empty function does nothing.
    void SetKnownCallback(ImageCallback onKnown);
    // Called instead of the start, known and success callbacks for a run of images whose
    // compressions took their known results, in the order they were taken, once all of them
    // are compressed: each image's start, known and success are then the callback's to report,
    // in that order. Install before compressions run; an empty function leaves them to the
    // three.
    void SetKnownResultsCallback(ImagesCallback onKnownResults);

    // The backups below the cache folder (the kept originals are listed and restored there).
    const BackupStore& Backups() const { return resources_->backups; }

    std::size_t Slots() const { return parallel_.Capacity(); }
    // Images waiting in the queue.
    std::size_t Waiting() const { return waitingQueue_.Length(); }

  private:
    struct Callbacks {
        ImageCallback onStart;
        ImageCallback onSuccess;
        FailureCallback onFailed;
        ImageCallback onKnown;
        ImagesCallback onKnownResults;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // A file on disk: its folder's identity and its name there (a rename over the file keeps
    // both, a save by an editor too).
    struct FileKey {
        std::uint64_t device = 0;
        std::uint64_t folder = 0;
        std::string name;
        bool operator==(const FileKey&) const = default;
    };
    struct FileKeyHash {
        std::size_t operator()(const FileKey& k) const {
            const std::size_t h = std::hash<std::string_view>()(k.name);
            return h ^ (std::hash<std::uint64_t>()(k.folder * 0x9E3779B97F4A7C15ULL ^ k.device) +
                        0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
        }
    };

    // Under the manager lock.
    ImagePtr lookup(const std::string& idOrPath) const;
    bool has(const std::string& path) const;
    // Registers `image` unless its path is registered already (then false), with the key of its
    // file in registeredFiles_ (none for an image whose file cannot be looked at).
    bool registerImage(const ImagePtr& image, const FileKey* file);
    // The key of the file `path` names (a link's target for a link); none when it cannot be
    // looked at. `folders` caches folder identities for one scan.
    struct FolderIdentities {
        std::unordered_map<std::string, std::optional<platform::FileIdentity>> byFolder;
        // The folder of the previous file, as its path spelled it, and its identity.
        bool hasLast = false;
        std::string lastSpelled;
        std::optional<platform::FileIdentity> last;
    };
    static std::optional<FileKey> keyOf(const std::string& path, bool isSymlink,
                                        FolderIdentities& folders);
    void unregister(const ImagePtr& image);
    void removeLocked(const ImagePtr& image);

    // The dispatcher loop (name fixed by the design shared with the front-end).
    void DispatchForever();
    void CompressOne(const ImagePtr& image);
    // Starts the image's compression on a thread of its own, then takes a slot (may wait).
    void StartCompression(const ImagePtr& image);
    // Takes the known results of the candidates (see TaskImage::TakeKnownResult) on up to
    // kMaxCheckThreads threads, queues those taken for their report and returns the others, in
    // their order.
    std::vector<ImagePtr> TakeKnownResults(const std::vector<ImagePtr>& candidates);
    // Hands a run of known results to the reporter thread (started with the first), waiting
    // while kReportsAhead runs wait for it: the dispatcher checks the next run meanwhile.
    void QueueReport(std::vector<ImagePtr> known);
    void ReportForever();  // the reporter thread: the runs in the order they were queued
    // Compressions that took their known results: reported as ones that succeeded, with no
    // tool, slot or thread of their own.
    void ReportKnown(const std::vector<ImagePtr>& images);
    // The most images one run of known-result checks takes from the queue, the threads that
    // share a run, the fewest checks worth a thread of their own and the parts a run is cut into
    // for each thread.
    static constexpr std::size_t kMaxKnownRun = 1024;
    static constexpr std::size_t kMaxCheckThreads = 8;
    static constexpr std::size_t kChecksPerPart = 16;
    static constexpr std::size_t kPartsPerThread = 4;
    static constexpr std::size_t kReportsAhead = 4;
    // From how many new images an include makes them on a thread of its own, and how many it
    // hands over at once.
    static constexpr std::size_t kThreadedIncludeFrom = 1024;
    static constexpr std::size_t kDecidedBatch = 256;
    Callbacks callbacks() const;
    LibraryCallbacks libraryCallbacks() const;
    void wake();
    std::vector<ImagePtr> includeLocked(const std::vector<std::string>& paths);

    const ResourcesPtr resources_;

    mutable std::mutex mu_;
    ImageQueue waitingQueue_;
    // Keys view the image's own ID and Path, which never change while it is registered. The
    // path index is ordered so that listings come out sorted without a sort under the lock.
    std::unordered_map<std::string_view, ImagePtr> id2image_;
    struct Registered {
        ImagePtr image;
        const FileKey* file = nullptr;  // its key in registeredFiles_, which stays where it is
    };
    std::map<std::string_view, Registered> path2image_;
    // The files on disk the images name (see FileKey), so one file is never registered twice.
    std::unordered_set<FileKey, FileKeyHash> registeredFiles_;
    ImageList listing_;  // the current ImagesView(); empty until asked for after a change

    mutable std::mutex callbacksMu_;
    Callbacks callbacks_;
    LibraryCallbacks library_;

    SlotCounter parallel_;

    // Wakes the dispatcher when images are queued or it must stop.
    std::mutex wakeMu_;
    std::condition_variable wakeCv_;
    bool queued_ = false;
    std::optional<std::string> prefetch_;  // an output folder whose index is read ahead
    bool stopping_ = false;

    std::list<Worker> workers_;  // dispatcher thread only
    // The threads that share the known-result checks, started with the first run that needs
    // them; dispatcher thread only.
    std::unique_ptr<img::ThreadPool> checkers_;
    // Runs of known results waiting for the reporter thread, which ends once reportsEnd_ is set
    // and none is left.
    std::mutex reportMu_;
    std::condition_variable reportCv_;
    std::deque<std::vector<ImagePtr>> reports_;
    bool reportsEnd_ = false;
    std::thread reporter_;  // started by the dispatcher; joined by the destructor
    std::thread dispatcher_;
};

}  // namespace vorlin::task
