/*
 * Watches folder trees through one inotify descriptor, with a watch for each folder, and turns the
 * kernel's events into FolderChange values. Add walks a tree and records in the maps of State
 * which root and path a watch descriptor stands for; Wait looks up each event's descriptor there
 * to rebuild the file's path, and updates the maps as folders come and go. A mutex guards the
 * maps, but Wait takes it only after its poll, so Add and Remove can run while another thread
 * sleeps. An eventfd polled beside inotify lets Wake end that sleep.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "vorlin/util/platform/files.hpp"
#include "vorlin/util/platform/folder_watch.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {
namespace {

// What a folder's watch reports. Closes and moves tell that a file is complete, modifications
// that it is still being written; the folder's own removal or move ends a root's watch.
constexpr std::uint32_t kFolderMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY |
                                      IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_DONT_FOLLOW;

// Strictly below: a folder is not inside itself. "/a/bc" is not inside "/a/b", since the character
// after the prefix is 'c', while "/a/b/c" is. A folder ending in a slash, such as "/", has its
// separator in the prefix already. `folder` must not be empty, as its last character is read.
bool Inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

std::string Join(const std::string& folder, const char* name) {
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

Error LimitError(const std::string& folder) {
    return Error::New(ErrorKind::kLimit,
                      "cannot watch " + folder +
                          ": the system's limit of inotify watches is reached; raise "
                          "fs.inotify.max_user_watches (sysctl fs.inotify.max_user_watches=N)");
}

}  // namespace

// A descriptor in `folders` is also in the `byRoot` set of its root. addOne, dropWatch and
// dropRoot change both together, and any new code that adds or drops a watch must do the same. The
// keys of `byRoot` are the watched roots.
struct FolderWatch::State {
    platform::UniqueFd inotify;
    platform::UniqueFd wake;  // an eventfd that ends a poll
    // Guards the maps below; the two descriptors are set in Open, before the object is shared, and
    // stay the same.
    std::mutex mu;
    struct Folder {
        std::string root;
        std::string path;
    };
    std::map<int, Folder> folders;         // by watch descriptor
    std::map<std::string, int> rootWatch;  // each root's own descriptor
    std::map<std::string, std::set<int>> byRoot;

    // Under mu. Watches `folder` (a root or below one) and what is below it; the files met are
    // added to `found` when it is given. ENOSPC leaves what was added to the caller to undo.
    Error addTree(const std::string& root, const std::string& folder,
                  std::vector<std::string>* found) {
        // The watch starts before the folder is read. A file that arrives in between is then seen
        // by the listing, by an event or by both; the other way round it could be missed.
        // Subfolders keep this order, as the iterator enters them only on the next increment.
        if (Error err = addOne(root, folder)) return err;
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it(FsPath(folder), ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string path = PathText(it->path());
            std::error_code typeEc;
            // The status is the link's own, so a link is neither a directory nor a regular file
            // here: it is not watched and not added to `found`.
            const auto status = it->symlink_status(typeEc);
            if (typeEc) continue;
            if (std::filesystem::is_directory(status)) {
                if (Error err = addOne(root, path)) {
                    // Running out of watches ends the whole walk; another error costs only this
                    // subfolder.
                    if (err.Is(ErrorKind::kLimit)) return err;
                    it.disable_recursion_pending();  // unreadable: nothing below it is seen
                }
            } else if (found && std::filesystem::is_regular_file(status)) {
                found->push_back(path);
            }
        }
        return {};
    }

    Error addOne(const std::string& root, const std::string& folder) {
        const int wd = inotify_add_watch(inotify.get(), folder.c_str(), kFolderMask);
        if (wd < 0) {
            const int e = errno;
            if (e == ENOSPC) return LimitError(folder);
            return Error::New(ErrorKind::kIo, "watch " + folder + ": " + std::strerror(e));
        }
        // inotify_add_watch returns the existing descriptor when the folder is watched already,
        // whatever path led to it.
        if (auto it = folders.find(wd); it != folders.end() && it->second.path != folder) {
            // The same folder reached twice (a bind mount): its first path stands.
            return {};
        }
        folders[wd] = {root, folder};
        byRoot[root].insert(wd);
        if (folder == root) rootWatch[root] = wd;
        return {};
    }

    // The root is looked up through `it`, so the set is updated before the map entry goes. The
    // kernel then queues an IN_IGNORED for the descriptor, which Wait skips because the maps no
    // longer know it.
    void dropWatch(int wd) {
        auto it = folders.find(wd);
        if (it == folders.end()) return;
        byRoot[it->second.root].erase(wd);
        folders.erase(it);
        inotify_rm_watch(inotify.get(), wd);
    }

    // Does nothing for an unknown root, so Add can call it even when the very first watch failed.
    void dropRoot(const std::string& root) {
        auto it = byRoot.find(root);
        if (it == byRoot.end()) return;
        for (int wd : it->second) {
            folders.erase(wd);
            inotify_rm_watch(inotify.get(), wd);
        }
        byRoot.erase(it);
        rootWatch.erase(root);
    }

    // The watches of `folder` and of every folder below it (moved away: their paths are wrong).
    void dropTree(const std::string& root, const std::string& folder) {
        // Collected first because dropWatch erases from the very set this loop goes through.
        std::vector<int> gone;
        for (int wd : byRoot[root]) {
            const std::string& p = folders[wd].path;
            if (p == folder || Inside(p, folder)) gone.push_back(wd);
        }
        for (int wd : gone) dropWatch(wd);
    }
};

FolderWatch::FolderWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderWatch::~FolderWatch() = default;

Result<std::unique_ptr<FolderWatch>> FolderWatch::Open() {
    auto state = std::make_unique<State>();
    // Non-blocking, because Wait reads until nothing is left; a blocking descriptor would hang
    // there with the mutex held.
    state->inotify.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!state->inotify.valid()) {
        const int e = errno;
        if (e == EMFILE)
            return {nullptr, Error::New(ErrorKind::kLimit,
                                        "cannot watch folders: the system's limit of inotify "
                                        "instances is reached; raise "
                                        "fs.inotify.max_user_instances")};
        return {nullptr,
                Error::New(ErrorKind::kIo, std::string("inotify_init1: ") + std::strerror(e))};
    }
    state->wake.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state->wake.valid())
        return {nullptr,
                Error::New(ErrorKind::kIo, std::string("eventfd: ") + std::strerror(errno))};
    return {std::unique_ptr<FolderWatch>(new FolderWatch(std::move(state))), {}};
}

Error FolderWatch::Add(const std::string& root) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    for (const auto& [other, wds] : s.byRoot) {
        // Nested roots are refused because the kernel gives one descriptor per folder, while the
        // maps hold one root for each descriptor.
        if (other == root || Inside(root, other) || Inside(other, root))
            return Error::New(ErrorKind::kConflict, root + " overlaps the watched folder " + other);
    }
    // The null pointer means that files already in the tree are not reported: only later changes
    // are.
    if (Error err = s.addTree(root, root, nullptr)) {
        s.dropRoot(root);
        return err;
    }
    return {};
}

void FolderWatch::Remove(const std::string& root) {
    std::lock_guard lock(state_->mu);
    // Events of this root still waiting in the queue find no folder in Wait and are skipped.
    state_->dropRoot(root);
}

void FolderWatch::Wake() {
    const std::uint64_t one = 1;
    // The eventfd adds up its writes, so a Wake that comes before Wait is not lost, and several
    // before one Wait end just that one. The result of the write is ignored.
    static_cast<void>(!::write(state_->wake.get(), &one, sizeof one));
}

std::vector<FolderChange> FolderWatch::Wait(std::chrono::milliseconds timeout) {
    State& s = *state_;
    std::vector<FolderChange> changes;
    pollfd fds[2] = {{s.inotify.get(), POLLIN, 0}, {s.wake.get(), POLLIN, 0}};
    // Zero is the timeout and negative a failure, such as a signal; both return empty. A negative
    // timeout would wait without end.
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return changes;
    if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        // Reading sets the counter back to 0; otherwise each later poll would return at once.
        // Events that are already queued are still read below, so a woken Wait may return changes.
        static_cast<void>(!::read(s.wake.get(), &count, sizeof count));
    }
    std::lock_guard lock(s.mu);
    // Aligned because the events are read in place. The kernel delivers whole events only, so none
    // is split between two reads.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(s.inotify.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            // Moves on before the event is handled, so that each continue below goes to the next
            // one. `len` counts the name with its padding: for "a.png" it is 16, which with the
            // 16-byte header puts the next event 32 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                // An overflow event carries descriptor -1 and names no folder, so every root may
                // have lost something.
                for (const auto& [root, wds] : s.byRoot)
                    changes.push_back({FolderChange::Kind::Lost, root, {}, {}});
                continue;
            }
            auto it = s.folders.find(ev->wd);
            if (it == s.folders.end()) continue;  // a watch dropped already
            // A copy, because the map entry may be erased below while the root and path are still
            // needed.
            const State::Folder folder = it->second;
            if (ev->mask & IN_IGNORED) {
                // The kernel has removed this watch itself, so only the maps are brought into
                // line.
                s.folders.erase(it);
                s.byRoot[folder.root].erase(ev->wd);
            }
            const bool isRoot = folder.path == folder.root;
            // Deleting a root brings several of these events. The first drops the root from the
            // maps and the rest no longer find it, so Ended is reported once.
            if (isRoot && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))) {
                s.dropRoot(folder.root);
                changes.push_back({FolderChange::Kind::Ended,
                                   folder.root,
                                   {},
                                   "the watched folder was removed or renamed"});
                continue;
            }
            if (ev->len == 0) continue;  // about the folder itself: its parent reports it
            const std::string path = Join(folder.path, ev->name);
            if (ev->mask & IN_ISDIR) {
                // A watch follows the folder, not its name. For a rename inside the root the old
                // watches must go before IN_MOVED_TO adds the new path; otherwise addOne would get
                // the same descriptor back and keep the old path.
                if (ev->mask & IN_MOVED_FROM) s.dropTree(folder.root, path);
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
                    std::vector<std::string> found;
                    if (Error err = s.addTree(folder.root, path, &found)) {
                        // A half-watched root would miss pictures without a word: it ends.
                        s.dropRoot(folder.root);
                        changes.push_back({FolderChange::Kind::Ended, folder.root, {}, err.Text()});
                        continue;
                    }
                    // A file that also raised an event of its own can appear here as well, so
                    // callers must expect the same path twice.
                    for (std::string& f : found)
                        changes.push_back(
                            {FolderChange::Kind::Written, folder.root, std::move(f), {}});
                }
                continue;
            }
            // A new file usually gives Writing on creation and with each modification, then
            // Written on its close. A file moved away matches neither branch and is not reported.
            if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
                changes.push_back({FolderChange::Kind::Written, folder.root, path, {}});
            else if (ev->mask & (IN_MODIFY | IN_CREATE))
                changes.push_back({FolderChange::Kind::Writing, folder.root, path, {}});
        }
    }
    return changes;
}

bool FolderWatch::WriterMayBeActive(const std::string&) {
    return false;
}

}  // namespace vorlin::platform
