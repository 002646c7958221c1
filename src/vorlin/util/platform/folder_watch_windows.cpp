/*
 * Reports changes in watched folder trees through overlapped directory reads, one pending per
 * root. Add opens a folder and starts its first read, while Remove only moves the root to a second
 * list. Wait does the rest: it ends removed roots' reads, reports roots that are gone, blocks
 * without the lock, then turns finished buffers into changes and starts the next reads. The mutex
 * in State guards both lists, and the wake event gets a blocked Wait to return after Add or
 * Remove. Wait belongs to a single thread, since it frees roots whose event handles it also waits
 * on unlocked.
 */
#include <windows.h>

#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>

#include "vorlin/util/platform/files.hpp"
#include "vorlin/util/platform/folder_watch.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {
namespace {

using win32::Handle;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// A plain text test for a path strictly below a non-empty folder. "C:\pics\a" is inside "C:\pics"
// because index 7 holds a separator; "C:\pics2" is not. A folder such as "C:\" brings its own
// separator.
bool Inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (IsSeparator(folder.back()) || IsSeparator(path[folder.size()]));
}

std::string Join(const std::string& folder, const std::string& name) {
    return IsSeparator(folder.back()) ? folder + name : folder + "\\" + name;
}

// Whether the folder is still there to be watched: a folder removed while it is open stays
// (pending deletion) until its last handle closes, but cannot be opened again.
bool StillThere(const std::string& path) {
    // Access 0 suffices to query attributes, and a directory can be opened only with
    // FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE h = CreateFileW(win32::Widen(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO info{};
    const bool folder = GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info) &&
                        (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);
    return folder;
}

bool IsFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(win32::Widen(path).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so it must be ruled out
    // first. A path already gone counts as no folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Names, writes and sizes: what a new or changed picture shows as.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

// WaitForMultipleObjects takes at most 64 handles; one is the wake event.
constexpr std::size_t kMaxRoots = MAXIMUM_WAIT_OBJECTS - 1;

}  // namespace

struct FolderWatch::State {
    // A pending read holds the addresses of overlapped and buffer, so a Root must not move in
    // memory. List nodes stay put, even when spliced into the other list.
    struct Root {
        std::string path;
        Handle folder;
        Handle event;
        OVERLAPPED overlapped{};
        alignas(DWORD) char buffer[64 * 1024];
        // True while the system may write to buffer and overlapped. It stays false after a failed
        // Read, which makes the next Wait report the root as Ended.
        bool reading = false;

        bool Read() {
            overlapped = {};
            overlapped.hEvent = event.get();
            reading = ReadDirectoryChangesW(folder.get(), buffer, sizeof buffer, TRUE, kFilter,
                                            nullptr, &overlapped, nullptr) != 0;
            return reading;
        }
        // Ends a read in progress; afterwards the buffer is no longer written.
        void Cancel() {
            if (!reading) return;
            CancelIoEx(folder.get(), &overlapped);
            DWORD bytes = 0;
            // CancelIoEx only requests the end. Waiting here (TRUE) keeps the Root from being
            // freed while the system can still write into it.
            GetOverlappedResult(folder.get(), &overlapped, &bytes, TRUE);
            reading = false;
        }
    };
    std::mutex mu;
    Handle wake;
    std::list<Root> roots;    // under mu
    std::list<Root> retired;  // removed, their reads to be ended by the waiting thread
};

FolderWatch::FolderWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

FolderWatch::~FolderWatch() {
    // The reads must end before the lists free their buffers. No lock is taken, so no other call
    // may still be running.
    for (State::Root& r : state_->roots) r.Cancel();
    for (State::Root& r : state_->retired) r.Cancel();
}

Result<std::unique_ptr<FolderWatch>> FolderWatch::Open() {
    auto state = std::make_unique<State>();
    // Auto-reset: a signal set while nobody waits is kept for the next wait, so a wake just before
    // Wait blocks is not lost.
    state->wake = Handle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!state->wake.valid())
        return {nullptr, win32::SystemError("CreateEvent", "", GetLastError())};
    return {std::unique_ptr<FolderWatch>(new FolderWatch(std::move(state))), {}};
}

Error FolderWatch::Add(const std::string& root) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        // Each read covers the whole subtree, so nested roots would report the same change twice;
        // both directions are checked.
        for (const State::Root& other : s.roots) {
            if (other.path == root || Inside(root, other.path) || Inside(other.path, root))
                return Error::New(ErrorKind::kConflict,
                                  root + " overlaps the watched folder " + other.path);
        }
        if (s.roots.size() >= kMaxRoots)
            return Error::New(ErrorKind::kLimit, "cannot watch " + root + ": at most " +
                                                     std::to_string(kMaxRoots) +
                                                     " folders are watched at once");
        State::Root& r = s.roots.emplace_back();
        r.path = root;
        // Sharing deletion, so that the user can still remove or rename the folder.
        r.folder = Handle(CreateFileW(win32::Widen(root).c_str(), FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        // Manual-reset, so the event is still set when Wait tests each root after
        // WaitForMultipleObjects has returned.
        r.event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        Error err;
        if (!r.folder.valid() || !r.event.valid())
            err = win32::SystemError("watch", root, GetLastError());
        else if (!r.Read())
            err = win32::SystemError("watch", root, GetLastError());
        if (err) {
            // No read is pending on this path, so the root can go without Cancel.
            s.roots.pop_back();
            return err;
        }
    }
    Wake();  // the waiting thread waits on the new root's event from its next round
    return {};
}

void FolderWatch::Remove(const std::string& root) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        for (auto it = s.roots.begin(); it != s.roots.end(); ++it) {
            if (it->path != root) continue;
            // The root is not freed here, because Wait may be blocked on its event. The iterator
            // now belongs to the retired list, so the loop must stop.
            s.retired.splice(s.retired.end(), s.roots, it);
            break;
        }
    }
    Wake();
}

void FolderWatch::Wake() {
    SetEvent(state_->wake.get());
}

// An empty result means a timeout, a wake or a failed wait.
std::vector<FolderChange> FolderWatch::Wait(std::chrono::milliseconds timeout) {
    State& s = *state_;
    std::vector<FolderChange> changes;
    std::vector<HANDLE> handles;
    {
        std::lock_guard lock(s.mu);
        for (State::Root& r : s.retired) r.Cancel();
        s.retired.clear();
        // A root removed or renamed: the system does not always say so, its path does.
        for (auto it = s.roots.begin(); it != s.roots.end();) {
            if (it->reading && StillThere(it->path)) {
                ++it;
                continue;
            }
            changes.push_back({FolderChange::Kind::Ended,
                               it->path,
                               {},
                               "the watched folder was removed or renamed"});
            it->Cancel();
            it = s.roots.erase(it);
        }
        // Ended roots are reported at once instead of after the timeout.
        if (!changes.empty()) return changes;
        // The wake event comes first, so it is WAIT_OBJECT_0; the second root would be
        // WAIT_OBJECT_0 + 2. If a root's event is set as well, it stays set for the next call.
        handles.push_back(s.wake.get());
        for (State::Root& r : s.roots) handles.push_back(r.event.get());
    }
    const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                                FALSE, static_cast<DWORD>(timeout.count()));
    if (waited == WAIT_TIMEOUT || waited == WAIT_FAILED || waited == WAIT_OBJECT_0) return changes;

    std::lock_guard lock(s.mu);
    // The lists may have changed during the wait and several reads may have finished, so every
    // current root is tested instead of trusting the returned index.
    for (State::Root& r : s.roots) {
        if (!r.reading || WaitForSingleObject(r.event.get(), 0) != WAIT_OBJECT_0) continue;
        DWORD bytes = 0;
        const bool ok = GetOverlappedResult(r.folder.get(), &r.overlapped, &bytes, FALSE);
        r.reading = false;
        ResetEvent(r.event.get());
        if (!ok || bytes == 0) {
            // Too many changes for the buffer, or the folder went (found on the next round).
            changes.push_back({FolderChange::Kind::Lost, r.path, {}, {}});
        } else {
            for (DWORD at = 0;;) {
                // NextEntryOffset counts from the current record, and 0 marks the last one.
                const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(r.buffer + at);
                // FileNameLength is in bytes and the name has no terminator: 10 bytes make the 5
                // characters of "a.jpg".
                const std::string path = Join(
                    r.path, win32::Narrow({info->FileName, info->FileNameLength / sizeof(WCHAR)}));
                const DWORD action = info->Action;
                // Removals and old names of renames are passed over.
                if (action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED ||
                    action == FILE_ACTION_RENAMED_NEW_NAME) {
                    if (!IsFolder(path)) {
                        changes.push_back({FolderChange::Kind::Written, r.path, path, {}});
                    } else if (action != FILE_ACTION_MODIFIED) {
                        // A folder made or moved in: what it holds came with it.
                        std::error_code ec;
                        std::filesystem::recursive_directory_iterator it(FsPath(path), ec), end;
                        for (; !ec && it != end; it.increment(ec)) {
                            // A separate error code lets one unreadable entry be skipped without
                            // ending the walk. Links are not followed, so they are not reported.
                            std::error_code typeEc;
                            if (std::filesystem::is_regular_file(it->symlink_status(typeEc)))
                                changes.push_back({FolderChange::Kind::Written,
                                                   r.path,
                                                   PathText(it->path()),
                                                   {}});
                        }
                    }
                }
                if (info->NextEntryOffset == 0) break;
                at += info->NextEntryOffset;
            }
        }
        // Done after parsing, since the new read reuses the buffer.
        r.Read();
    }
    return changes;
}

bool FolderWatch::WriterMayBeActive(const std::string& path) {
    // Without close events: a file someone still writes cannot be opened denying them writes.
    HANDLE h =
        CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Leaving out FILE_SHARE_WRITE makes the open fail with a sharing violation while a writer has
    // the file open. Other failures, such as a missing file, give false.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
}

}  // namespace vorlin::platform
