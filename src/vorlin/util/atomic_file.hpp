#pragma once
// Whole-file writes that a crash, a kill or a full disk can never leave half done: every file is
// written under a temporary name in its own folder and renamed over its final name only when it
// is complete, so the final name always holds either the old file or the whole new one.
//
// Temporary names start with kTempPrefix, carry the writing process's ID and end with the
// extension of the file they stand for (tools that look at an output's extension behave as
// before). They never name an image the server registers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlin/util/error.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::util {

inline constexpr std::string_view kTempPrefix = ".vorlin-tmp-";

// A temporary file created exclusively (never an existing file, never through a symbolic link),
// mode 0600. Deleted when it goes out of scope unless Keep() was called (after a rename).
class TempFile {
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // Forgets the file: it has been renamed or handed over.
    void Keep() { path_.clear(); }
    // Deletes the file now.
    void Remove();
    // Closes the descriptor; the file stays, and still goes with the object. For a file that a
    // tool writes by name: on Windows a file held open cannot be replaced by name.
    void CloseFd() { fd_.Reset(); }

  private:
    friend Result<TempFile> CreateTempBeside(const std::string& target);
    std::string path_;
    platform::UniqueFd fd_;
};

// A new temporary file in the folder of `target`, with `target`'s extension.
Result<TempFile> CreateTempBeside(const std::string& target);

// True when the last element of `path` is one of these temporaries.
bool IsTempName(std::string_view path);
// True when `path` names a temporary whose writing process is gone (a leftover of a crash).
bool IsStaleTemp(std::string_view path);
// Deletes the temporaries directly in `folder` whose writing process is gone (leftovers of a
// killed run; those of a live writer stay) and returns how many went. A folder that cannot be
// listed gives 0. For folders of the server's own: the folder itself is not checked here.
std::size_t RemoveStaleTemps(const std::string& folder);

// Gives the file at `path` (not followed when a symbolic link) the permission bits `mode` and,
// when `durable`, flushes it to the disk. For a file that another program wrote.
Error SealFile(const std::string& path, unsigned mode, bool durable);

// What a copy carries besides the bytes.
struct CopyOptions {
    bool durable = true;       // flush the file and its folder before returning
    bool noReplace = false;    // fail (ErrorKind::kExists) instead of replacing an existing `dst`
    bool srcNoFollow = false;  // refuse a `src` that is a symbolic link
};

// Copies the file at `src` to `dst` through a temporary beside `dst`: the bytes, the permission
// bits and the modification time of `src`. `dst` is either left as it was or replaced whole.
// Returns the first failure (a `src` that is not a regular file: ErrorKind::kUnsupported; the
// rename's own refusal: see platform::RenameNoReplace).
Error CopyFileAtomic(const std::string& src, const std::string& dst, CopyOptions options);

// Writes `bytes` as the whole new content of `path` through a temporary beside it (mode 0666
// before the umask); `durable` flushes it and its folder.
Error WriteFileAtomic(const std::string& path, std::string_view bytes, bool durable);
// The same for a file only its owner may read or write (0600 whatever the umask; on Windows the
// permission bits are the read-only attribute only): the file is never readable by others, not
// even for a moment.
Error WritePrivateFileAtomic(const std::string& path, std::string_view bytes, bool durable);

// True when both files hold the same bytes. `cacheFile` is refused when it is a symbolic link.
Result<bool> SameContent(const std::string& cacheFile, const std::string& other);

// The SHA-256 of the file's bytes as 64 lower-case hex digits.
Result<std::string> Sha256OfFile(const std::string& path);

}  // namespace vorlin::util
