#pragma once
// Platform seam: what changes below folders, as the system reports it. Each watched root covers
// its whole tree, folders made or moved in later included (inotify on Linux, one watch per
// folder; ReadDirectoryChangesW on Windows, one per root).
//
// What is reported is what the system can tell: a file closed after writing or moved in
// (Written), a file still being written to (Writing; where the system tells closes apart, see
// WriterMayBeActive), the end of a root's watch (Ended: the root was removed or renamed, or a
// folder made below it could not be watched), and changes the system dropped (Lost: look at the
// root again). The files in a folder made or moved in below a root are reported as Written when
// the folder's watch starts: they may have come before it.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vorlin/util/error.hpp"

namespace vorlin::platform {

struct FolderChange {
    enum class Kind { Written, Writing, Ended, Lost };
    Kind kind = Kind::Written;
    std::string root;   // the watched root, as it was given to Add
    std::string path;   // Written, Writing: the file
    std::string error;  // Ended: why
};

class FolderWatch {
  public:
    // Error (kind kLimit) when the system allows no more watchers, naming the setting to raise.
    static Result<std::unique_ptr<FolderWatch>> Open();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Starts watching the folder `root` (absolute and clean) and every folder below it, whole or
    // not at all: when the system's limit of watches stops it part way, nothing of `root` stays
    // watched and the error (kind kLimit) names the setting to raise. Links below it are not
    // followed. A root watched already, or one inside or around another root: kConflict.
    Error Add(const std::string& root);
    // Stops watching `root`; nothing when it is not watched.
    void Remove(const std::string& root);
    // Waits up to `timeout` for changes; empty after the time or a Wake. One thread waits at a
    // time; Add, Remove and Wake may come from any thread.
    std::vector<FolderChange> Wait(std::chrono::milliseconds timeout);
    void Wake();

    // Whether a writer may still hold `path` open: true where the system reports no closes and
    // the file is open for writing elsewhere (Windows: it cannot be opened without sharing
    // writes); always false where Written already means closed (Linux).
    static bool WriterMayBeActive(const std::string& path);

    struct State;  // the system's side

  private:
    explicit FolderWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vorlin::platform
