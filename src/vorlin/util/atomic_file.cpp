/*
 * Replaces files whole by filling a temporary sibling and renaming it over the target, and
 * compares or hashes file contents. CreateTempBeside makes the sibling; the writers then fill it,
 * set its mode, flush it when durable, rename it and call Keep, in that order. An error return
 * before Keep leaves the clean-up to the TempFile destructor. The process ID that UniquePart puts
 * in the name is what IsStaleTemp later reads back to recognise leftovers. CopyFileAtomic,
 * SameContent and Sha256OfFile share the ReadChunks loop.
 */
#include "vorlin/util/atomic_file.hpp"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "vorlin/util/files.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/digest.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/process.hpp"

namespace vorlin::util {
namespace {

// The last element of `path` as the system reads it.
std::string_view LastElement(std::string_view path) {
    // A path ending in a separator has an empty last element, so it never counts as a temporary
    // name.
    const size_t cut = path.find_last_of(path::native::kSeparators);
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A name part no other call of this process or another process picks at the same time: the
// process ID keeps processes apart (and tells whether the writer is still alive), a counter and
// a random number keep the calls apart.
std::string UniquePart() {
    // The counter is shared by all threads and therefore atomic; the generator is one per thread
    // and needs no lock.
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    char text[64];
    // The process ID must stay first and be followed by '-', because IsStaleTemp parses it. The
    // first call in process 4321 gives "4321-0-" and eight hex digits; the mask to 32 bits keeps
    // that last part at eight.
    std::snprintf(text, sizeof text, "%ld-%llu-%08llx", platform::ProcessId(),
                  static_cast<unsigned long long>(counter.fetch_add(1)),
                  static_cast<unsigned long long>(random() & 0xffffffffu));
    return text;
}

// Reads the whole of `in` into `out` by chunks; `onChunk` sees every chunk.
template <typename OnChunk>
Error ReadChunks(int fd, const std::string& path, OnChunk onChunk) {
    // A read may return less than a full chunk, so the callback must go by the count it is given.
    // An empty file never reaches the callback, and an error from the callback ends the loop and
    // is returned unchanged.
    std::unique_ptr<char[]> buffer(new char[1 << 16]);
    for (;;) {
        auto [n, err] = platform::ReadSome(fd, buffer.get(), 1 << 16, path);
        if (err) return err;
        if (n == 0) return {};
        if (Error chunkErr = onChunk(buffer.get(), n)) return chunkErr;
    }
}

}  // namespace

TempFile::~TempFile() {
    Remove();
}

// The exchange leaves the source's path certainly empty, which a plain string move does not
// promise; otherwise its destructor could delete the file that now belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    // Without this test a self-assignment would delete the object's own file.
    if (this != &other) {
        Remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void TempFile::Remove() {
    // The descriptor goes first, since Windows may refuse to delete an open file. An empty path
    // means kept, moved from or already removed. A failed deletion is ignored because the
    // destructor has nobody to report it to.
    fd_.Reset();
    if (!path_.empty()) static_cast<void>(platform::RemoveFile(path_));
    path_.clear();
}

Result<TempFile> CreateTempBeside(const std::string& target) {
    // The folder as `target` spells it (nothing for a bare name), so a relative target gives a
    // relative temporary in the same place.
    const size_t cut = target.find_last_of(path::native::kSeparators);
    // The separator stays in the folder part, so "out/a.png" gives a name starting with
    // "out/.vorlin-tmp-".
    const std::string folder = cut == std::string::npos ? "" : target.substr(0, cut + 1);
    const std::string ext(path::Extension(LastElement(target)));
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string full = folder + std::string(kTempPrefix) + UniquePart() + ext;
        // O_EXCL turns a taken name into an error instead of opening that file. Only that error is
        // worth another name; a missing folder or a full disk would fail the same way again and is
        // returned at once.
        auto [fd, err] =
            platform::OpenFd(full, O_WRONLY | O_CREAT | O_EXCL | platform::kOpenNoFollow, 0600);
        if (!err) {
            TempFile temp;
            temp.path_ = std::move(full);
            temp.fd_ = std::move(fd);
            return {std::move(temp), {}};
        }
        if (!err.Is(ErrorKind::kExists)) return {{}, err};
    }
    return {{}, SystemError("create", target, EEXIST)};
}

bool IsTempName(std::string_view path) {
    return LastElement(path).substr(0, kTempPrefix.size()) == kTempPrefix;
}

bool IsStaleTemp(std::string_view path) {
    if (!IsTempName(path)) return false;
    std::string_view rest = LastElement(path).substr(kTempPrefix.size());
    long pid = 0;
    size_t digits = 0;
    // For "4321-0-..." this stops after four digits with pid 4321, and the '-' is then required.
    // No digits, another character after them, or an eleventh digit means the name is not treated
    // as stale.
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 10)
        pid = pid * 10 + (rest[digits++] - '0');
    if (digits == 0 || digits >= rest.size() || rest[digits] != '-' || pid <= 0) return false;
    // Another thread of this process may still be writing the file.
    if (pid == platform::ProcessId()) return false;
    // Only a process that certainly does not exist.
    return platform::ProcessIsGone(pid);
}

std::size_t RemoveStaleTemps(const std::string& folder) {
    std::size_t removed = 0;
    // The error-code overloads keep an unreadable folder from throwing; a failure midway ends the
    // loop with the count so far.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(platform::FsPath(folder), ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string path = platform::PathText(it->path());
        // Removing a name never follows a link, and a folder so named is left alone.
        if (IsStaleTemp(path) && !platform::RemoveFile(path)) ++removed;
    }
    return removed;
}

Error SealFile(const std::string& path, unsigned mode, bool durable) {
    // Mode and flush go through one descriptor, so both reach the file opened here even if the
    // name is given to another file meanwhile.
    auto [fd, openErr] = platform::OpenFd(path, O_RDONLY | platform::kOpenNoFollow);
    if (openErr) return openErr;
    if (Error err = platform::SetModeFd(fd.get(), mode, path)) return err;
    if (durable) return platform::SyncFd(fd.get(), path);
    return {};
}

Error CopyFileAtomic(const std::string& src, const std::string& dst, CopyOptions options) {
    OpenedRegularFile opened =
        OpenRegularFile(src, options.srcNoFollow ? platform::kOpenNoFollow : 0);
    if (opened.err) return opened.err;
    const platform::UniqueFd& in = opened.file.fd;
    // This status comes from the open descriptor, so the mode and times copied below belong to the
    // file whose bytes are read.
    const platform::FileStatus& st = opened.file.status;

    // A named result rather than a structured binding: the lambda below captures the file.
    Result<TempFile> created = CreateTempBeside(dst);
    if (created.err) return created.err;
    TempFile& temp = created.value;
    if (Error e = ReadChunks(in.get(), src, [&](const char* data, size_t n) {
            return platform::WriteAll(temp.fd(), {data, n}, temp.path());
        }))
        return e;
    // Times first: on Windows a read-only file's times can no longer be set through its
    // descriptor.
    if (Error e = platform::SetTimesFd(temp.fd(), st.times, temp.path())) return e;
    if (Error e = platform::SetModeFd(temp.fd(), st.mode, temp.path())) return e;
    // Flushing after the times and mode are set lets the flush cover them as well as the bytes.
    if (options.durable) {
        if (Error e = platform::SyncFd(temp.fd(), temp.path())) return e;
    }
    const Error renamed = options.noReplace ? platform::RenameNoReplace(temp.path(), dst)
                                            : platform::RenameReplacing(temp.path(), dst);
    if (renamed) return renamed;
    // Keep has to wait for a successful rename, or a failed one would leave the temporary behind.
    // The folder flush comes after it, so an error from that flush is returned although `dst`
    // already holds the new file.
    temp.Keep();
    if (options.durable) {
        if (Error e = platform::SyncFolderOf(dst)) return e;
    }
    return {};
}

namespace {

Error WriteWithMode(const std::string& path, std::string_view bytes, bool durable, unsigned mode) {
    auto [temp, err] = CreateTempBeside(path);
    if (err) return err;
    if (Error e = platform::WriteAll(temp.fd(), bytes, temp.path())) return e;
    // Until here the file has the 0600 it was created with, so a wider mode applies only once the
    // content is complete.
    if (Error e = platform::SetModeFd(temp.fd(), mode, temp.path())) return e;
    if (durable) {
        if (Error e = platform::SyncFd(temp.fd(), temp.path())) return e;
    }
    if (Error e = platform::RenameReplacing(temp.path(), path)) return e;
    temp.Keep();
    if (durable) return platform::SyncFolderOf(path);
    return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view bytes, bool durable) {
    return WriteWithMode(path, bytes, durable, platform::NewFileMode());
}

Error WritePrivateFileAtomic(const std::string& path, std::string_view bytes, bool durable) {
    return WriteWithMode(path, bytes, durable, 0600);
}

Result<bool> SameContent(const std::string& cacheFile, const std::string& other) {
    OpenedRegularFile fileA = OpenRegularFile(cacheFile, platform::kOpenNoFollow);
    // Something that is not a regular file counts as different, without an error; a missing file
    // is an error.
    if (fileA.err.Is(ErrorKind::kUnsupported)) return {false, {}};
    if (fileA.err) return {false, fileA.err};
    OpenedRegularFile fileB = OpenRegularFile(other);
    if (fileB.err.Is(ErrorKind::kUnsupported)) return {false, {}};
    if (fileB.err) return {false, fileB.err};
    const platform::UniqueFd& a = fileA.file.fd;
    const platform::UniqueFd& b = fileB.file.fd;
    if (fileA.file.status.size != fileB.file.status.size) return {false, {}};
    std::unique_ptr<char[]> other_(new char[1 << 16]);
    bool same = true;
    Error err = ReadChunks(a.get(), cacheFile, [&](const char* data, size_t n) -> Error {
        size_t got = 0;
        // A short read must not pass for a difference: for a chunk of 65536 bytes, reads of 40000
        // and then 25536 fill the buffer before the comparison. Only the end of `other` leaves
        // `got` below `n`.
        while (got < n) {
            auto [r, readErr] = platform::ReadSome(b.get(), other_.get() + got, n - got, other);
            if (readErr) return readErr;
            if (r == 0) break;
            got += r;
        }
        if (got != n || std::memcmp(data, other_.get(), n) != 0) {
            same = false;
            return Error::New(ErrorKind::kConflict, "differ");  // stops the reading
        }
        return {};
    });
    // This test must come before `err`, which after a difference holds only the error made to stop
    // the loop.
    if (!same) return {false, {}};
    if (err) return {false, err};
    char extra;
    // `other` grew meanwhile, or cannot be read to its end.
    auto [more, moreErr] = platform::ReadSome(b.get(), &extra, 1, other);
    if (moreErr || more != 0) return {false, {}};
    return {true, {}};
}

Result<std::string> Sha256OfFile(const std::string& path) {
    OpenedRegularFile opened = OpenRegularFile(path);
    if (opened.err) return {{}, opened.err};
    const platform::UniqueFd& fd = opened.file.fd;
    // The digest is fed chunk by chunk, so memory use does not grow with the file; a read error
    // returns no partial digest.
    platform::Digest digest(platform::DigestKind::Sha256);
    if (Error err = ReadChunks(fd.get(), path, [&](const char* data, size_t n) -> Error {
            digest.Update({data, n});
            return {};
        }))
        return {{}, err};
    return {platform::Hex(digest.Finish()), {}};
}

}  // namespace vorlin::util
