#pragma once
// Watched folders: every picture that appears or changes below one is registered and queued with
// the watch's option, once it is complete.
//
// Complete means: closed after writing or moved in (platform/folder_watch.hpp), then unchanged
// for the settling time. Temporary names (".part", ".crdownload": not image names at all) and
// the server's own temporary files are never looked at, nor is anything below the watch's
// output folder or the cache.
//
// Each version of a file is handled once: the watcher remembers the digests of the versions it
// queued and of the results it found written in place, so that our own result, a restore that
// puts the original back, or a failed picture that nobody changed never queue it again. A picture
// registered already and changed since is removed and registered again (its sizes are new), then
// queued.
//
// Locks: the watcher's own, held while it decides and while it calls the manager; the manager
// never calls the watcher, so the order is always watcher, then manager.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorlin/task/file_ops.hpp"
#include "vorlin/task/option.hpp"
#include "vorlin/task/task_manager.hpp"
#include "vorlin/util/error.hpp"
#include "vorlin/util/platform/folder_watch.hpp"

namespace vorlin::task {

class Watcher {
  public:
    struct Watch {
        std::string id;    // "1", "2", ...: the watcher's own counter, never reused
        std::string path;  // the folder, absolute and clean
        std::shared_ptr<const Option> option;
    };
    // Both run on the thread that decided, under the watcher's lock; neither may call it.
    struct Callbacks {
        // The images a watch queues, before they join the queue (so before any of their starts).
        std::function<void(const Watch&, const std::vector<ImagePtr>&)> onQueued;
        // A watch that ended by itself: its folder was removed or renamed, or could not be
        // watched whole any more. `why` is the console line's reason.
        std::function<void(const Watch&, const std::string& why)> onEnded;
    };
    struct Settings {
        std::chrono::milliseconds settle{1000};
        std::vector<std::string> excluded;  // folders never looked at (the cache)
    };

    // Nothing is watched and no thread runs until the first Start.
    Watcher(TaskManager& manager, Settings settings, Callbacks callbacks = {});
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Watches each folder (absolute) with `option`, then queues what is there and not handled yet
    // (registered now, or registered and never compressed). All or nothing: the first folder that
    // cannot be watched is the error (kInvalid: not absolute or not a folder; kNotFound; kLimit:
    // the system's limit, naming the setting to raise; kConflict: inside or around another
    // watched folder), and nothing of this call stays watched. A folder watched already keeps
    // its watch and takes the new option.
    Result<std::vector<Watch>> Start(const std::vector<std::string>& paths,
                                     std::shared_ptr<const Option> option);
    // Ends the watches named by ID or folder (every watch for an empty list); returns those
    // ended. Their images stay registered, queued ones stay queued.
    std::vector<Watch> Stop(const std::vector<std::string>& idsOrPaths);
    // Every watch, in the order of their IDs.
    std::vector<Watch> List() const;

  private:
    struct Pending {
        std::string root;
        std::chrono::steady_clock::time_point due;
        std::optional<FileStamp> stamp;  // when last looked at
        bool writing = false;            // written to since its last close: wait for the next
    };
    // The versions of one file this watcher has handled.
    struct Known {
        std::optional<FileStamp> stamp;  // the last one looked at
        std::set<std::string> digests;   // queued originals and our results written there
    };

    void run();
    // Under mu_.
    Error openLocked();
    const Watch* watchOfLocked(const std::string& root) const;
    bool ignoredLocked(const Watch& watch, const std::string& path) const;
    void noteLocked(const std::string& root, const std::string& path, bool writing);
    void rescanLocked(const std::string& root);
    void endLocked(const std::string& root, const std::string& why);
    // Looks at a settled file; false when it must be looked at again later.
    bool checkLocked(const std::string& path, Pending& pending);
    void queueLocked(const Watch& watch, const std::vector<ImagePtr>& images);

    TaskManager& manager_;
    const Settings settings_;
    const Callbacks callbacks_;

    mutable std::mutex mu_;
    std::unique_ptr<platform::FolderWatch> system_;  // made by the first Start
    std::map<std::string, Watch> watches_;           // by folder
    std::uint64_t nextId_ = 1;
    std::map<std::string, Pending> pending_;  // by file
    std::map<std::string, Known> known_;      // by file
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vorlin::task
