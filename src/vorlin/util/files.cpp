/*
 * Opens, reads, copies and lists files by path, reporting failures as Error values.
 * OpenRegularFile is the common entry for reading: it hands back a descriptor together with the
 * status taken from it, which ReadWholeFile and CopyFile build on. GrepImages and SortedImages
 * turn the same platform walk into a map or an ordered list, and both keep the last visit of a
 * repeated path. CopyFile and WriteWholeFile write directly under the final name, so a failure
 * midway can leave a partial file there.
 */
#include "vorlin/util/files.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "vorlin/protocol/image_format.hpp"
#include "vorlin/util/path.hpp"

namespace vorlin::util {
namespace {

// Lower-cases an extension for the image test. ASCII letters, plus the one non-ASCII character
// whose simple lower-case mapping is an ASCII letter used by the extensions (U+0130 -> "i").
std::string LowerExtension(std::string_view ext) {
    std::string out;
    out.reserve(ext.size());
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        // Plain arithmetic keeps the result independent of the locale, which tolower would not.
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == '\xC4' && i + 1 < ext.size() && ext[i + 1] == '\xB0') {
            // The two bytes C4 B0 are one UTF-8 character, so the second is skipped: T, C4, B0, F
            // becomes "tif". A C4 followed by anything else is copied unchanged.
            out.push_back('i');
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string JoinFolderEntry(const std::string& folder, std::string_view name) {
    std::string entry;
    entry.reserve(folder.size() + 1 + name.size());
    entry += folder;
    // The empty test must come first, as back() on an empty string is undefined. An empty folder
    // thus gives a separator followed by the name, while a folder such as "/" gets no second one.
    if (folder.empty() || !path::native::IsSeparator(folder.back()))
        entry += path::native::kSeparator;
    entry += name;
    return entry;
}

std::string FolderOf(const std::string& p) {
    size_t cut = std::string::npos;
    for (size_t i = p.size(); i > 0; --i) {
        if (path::native::IsSeparator(p[i - 1])) {
            cut = i - 1;
            break;
        }
    }
    if (cut == std::string::npos) return ".";
    // The separator is kept for Clean, so that "/a.png" gives the root rather than an empty
    // string. A path ending in a separator yields that folder itself.
    return path::native::Clean(p.substr(0, cut + 1));
}

bool IsImageFileName(std::string_view p) {
    return protocol::IsImageExtension(LowerExtension(path::Extension(p)));
}

OpenedRegularFile OpenRegularFile(const std::string& path, int flags) {
    OpenedRegularFile opened;
    platform::UniqueFd& fd = opened.file.fd;
    // The file's type is known only after opening, and an ordinary open of a FIFO without a writer
    // would block before it could be refused.
    auto [opening, openErr] = platform::OpenForReadingNoWait(path, flags);
    if (openErr) {
        opened.err = openErr;
        return opened;
    }
    fd = std::move(opening);
    // Asking the descriptor rather than the path makes sure that the file tested is the file
    // returned.
    auto [status, err] = platform::StatusOfFd(fd.get(), path);
    if (err) {
        // The descriptor is closed on failure, so an error never comes with an open file.
        fd.Reset();
        opened.err = err;
        return opened;
    }
    if (!status.regular) {
        fd.Reset();
        opened.err = Error::New(ErrorKind::kUnsupported, "open " + path + ": not a regular file");
        return opened;
    }
    opened.file.status = status;
    return opened;
}

Result<std::string> ReadWholeOpenFile(const RegularFile& file, const std::string& path,
                                      std::uint64_t maxBytes) {
    auto tooLarge = [&] {
        return Error::New(ErrorKind::kLimit, "read " + path + ": larger than " +
                                                 std::to_string(maxBytes) +
                                                 " bytes, the most read into memory at once");
    };
    // A negative size would become a huge number in the cast and be refused as too large, so it
    // counts as 0.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(file.status.size, 0));
    if (size > maxBytes) return {{}, tooLarge()};
    std::string bytes;
    // The size only saves reallocations; the loop reads until a read returns nothing, so a file
    // that shrank gives fewer bytes.
    bytes.reserve(static_cast<size_t>(size));
    constexpr size_t kChunk = 1 << 16;
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    const platform::NativeFile native = platform::NativeOf(file.fd.get());
    for (;;) {
        // The offset is the number of bytes collected, so a short read continues at the right
        // place. With maxBytes 100000, a first chunk of 65536 fits, but 40000 more would make
        // 105536 and end in kLimit.
        auto [n, readErr] = platform::ReadSomeAt(native, bytes.size(), chunk.get(), kChunk, path);
        if (readErr) return {{}, readErr};
        if (n == 0) return {std::move(bytes), {}};
        // The file grew since its status was taken.
        if (bytes.size() + static_cast<std::uint64_t>(n) > maxBytes) return {{}, tooLarge()};
        bytes.append(chunk.get(), static_cast<size_t>(n));
    }
}

Result<std::string> ReadWholeFile(const std::string& path, std::uint64_t maxBytes) {
    OpenedRegularFile opened = OpenRegularFile(path);
    if (opened.err) return {{}, opened.err};
    return ReadWholeOpenFile(opened.file, path, maxBytes);
}

std::unordered_map<std::string, platform::FileInfo> GrepImages(
    const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, platform::FileInfo>> found = platform::WalkImages(paths);
    // Built in one go, sized once, instead of growing while the walk goes.
    std::unordered_map<std::string, platform::FileInfo> result;
    result.reserve(found.size());
    for (auto& [p, info] : found) result.insert_or_assign(std::move(p), info);
    return result;
}

std::vector<std::pair<std::string, platform::FileInfo>> SortedImages(
    const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, platform::FileInfo>> found = platform::WalkImages(paths);
    // Negating this strict order is true for equal neighbours as well as descending ones, so
    // finding no such pair proves the list both sorted and free of duplicates.
    const auto byPath = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Most often each path is there once and in order already: one look tells.
    if (std::adjacent_find(found.begin(), found.end(), [&](const auto& a, const auto& b) {
            return !byPath(a, b);
        }) == found.end())
        return found;
    // A walk of one folder in the order of sorted names is mostly in byte order already (names
    // with characters below '/' aside). Stable, so that of a path met twice the last visit comes
    // last and is the one kept.
    if (!std::is_sorted(found.begin(), found.end(), byPath))
        std::stable_sort(found.begin(), found.end(), byPath);
    // Duplicates are squeezed out in place, `kept` being the next free slot. For a1, b1, b2, c1
    // the entry b1 is skipped, b2 moves to slot 1 and c1 to slot 2, leaving three.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i + 1 < found.size() && found[i + 1].first == found[i].first) continue;
        // The test avoids moving an entry onto itself.
        if (kept != i) found[kept] = std::move(found[i]);
        ++kept;
    }
    found.resize(kept);
    return found;
}

Error CopyFile(const std::string& src, const std::string& dst) {
    // The source is opened before anything is created, so a missing one leaves neither a new
    // folder nor a truncated `dst`.
    OpenedRegularFile opened = OpenRegularFile(src);
    if (opened.err) return opened.err;
    const platform::UniqueFd& in = opened.file.fd;

    const std::string folder = FolderOf(dst);
    std::error_code ec;
    // Only a folder known to be missing is created; other trouble with it shows up when `dst` is
    // opened.
    if (std::filesystem::status(platform::FsPath(folder), ec).type() ==
        std::filesystem::file_type::not_found) {
        // Permission bits 0777, minus the umask.
        std::filesystem::create_directories(platform::FsPath(folder), ec);
        if (ec) return SystemError("mkdir", folder, ec.value());
    }

    // The source's permission bits are not carried over: a new file gets 0777 minus the umask, and
    // an existing one keeps its own.
    auto [out, openErr] = platform::OpenFd(dst, O_WRONLY | O_CREAT | O_TRUNC, 0777);
    if (openErr) return openErr;
    constexpr size_t kChunk = 1 << 16;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        auto [n, readErr] = platform::ReadSome(in.get(), buffer.get(), kChunk, src);
        if (readErr) return readErr;
        if (n == 0) break;
        if (Error err = platform::WriteAll(out.get(), {buffer.get(), n}, dst)) return err;
    }
    // Some file systems report a failed write only at close, so this result is returned instead of
    // being lost in a destructor.
    return platform::Close(std::move(out), dst);
}

Error WriteWholeFile(const std::string& path, std::string_view bytes) {
    auto [fd, openErr] = platform::OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (openErr) return openErr;
    if (Error err = platform::WriteAll(fd.get(), bytes, path)) return err;
    return platform::Close(std::move(fd), path);
}

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    // The text reads like "mkdir /data: Permission denied" for EACCES, while callers decide on the
    // kind derived from the same number.
    text += std::error_code(errnum, std::generic_category()).message();
    return Error::New(KindOfErrno(errnum), std::move(text));
}

}  // namespace vorlin::util
