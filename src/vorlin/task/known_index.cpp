#include "vorlin/task/known_index.hpp"

#include <fcntl.h>

#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/files.hpp"
#include "vorlin/util/platform/system.hpp"

namespace vorlin::task {
namespace {

// An index of a million results is about 500 MB; one past this is no index of ours.
constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{1} << 30;

// Truncates the file open as `fd` after its last LF (to nothing when it has none).
Error DropCut(int fd, const std::string& file) {
    auto [st, err] = platform::StatusOfFd(fd, file);
    if (err) return err;
    std::uint64_t end = static_cast<std::uint64_t>(st.size);
    char block[4096];
    while (end > 0) {
        const std::uint64_t from = end > sizeof block ? end - sizeof block : 0;
        auto [n, readErr] = platform::ReadSomeAt(platform::NativeOf(fd), from, block,
                                                 static_cast<std::size_t>(end - from), file);
        if (readErr) return readErr;
        if (n != end - from) return Error::New(ErrorKind::kIo, "read " + file + ": cut short");
        const std::string_view seen(block, n);
        if (const std::size_t lf = seen.rfind('\n'); lf != std::string_view::npos) {
            end = from + lf + 1;
            break;
        }
        end = from;
    }
    if (end == static_cast<std::uint64_t>(st.size)) return {};
    return platform::TruncateFd(fd, end, file);
}

}  // namespace

void ForEachIndexLine(std::string_view text,
                      const std::function<void(std::string_view, std::string_view)>& line) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return;  // cut short
        const std::string_view whole = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t tab = whole.find('\t');
        if (tab == std::string_view::npos || tab == 0) continue;
        line(whole.substr(0, tab), whole.substr(tab + 1));
    }
}

KnownIndex::KnownIndex(std::string file) : file_(std::move(file)) {}

void KnownIndex::Read() {
    if (loaded_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (!loaded_.load(std::memory_order_relaxed)) loadLocked();
}

std::string_view KnownIndex::Find(std::string_view name) {
    Read();
    if (anyAdded_.load(std::memory_order_acquire)) {
        std::shared_lock lock(addedMu_);
        if (auto it = latestAdded_.find(name); it != latestAdded_.end()) return it->second;
    }
    auto it = read_.find(name);
    return it == read_.end() ? std::string_view{} : it->second;
}

void KnownIndex::Put(std::string_view name, std::string_view record) {
    std::string line;
    line.reserve(name.size() + record.size() + 2);
    line.append(name).append(1, '\t').append(record).append(1, '\n');
    std::lock_guard lock(mu_);
    if (!appendLocked(line) || !loaded_.load(std::memory_order_relaxed)) return;
    std::lock_guard added(addedMu_);
    const std::string& kept = added_.emplace_back(std::move(line));
    const std::string_view view(kept);
    latestAdded_.insert_or_assign(view.substr(0, name.size()),
                                  view.substr(name.size() + 1, record.size()));
    anyAdded_.store(true, std::memory_order_release);
}

void KnownIndex::loadLocked() {
    // Whatever happens below, the index is loaded when this returns (none read: empty).
    struct Publish {
        std::atomic<bool>& loaded;
        ~Publish() { loaded.store(true, std::memory_order_release); }
    } publish{loaded_};
    util::OpenedRegularFile opened = util::OpenRegularFile(file_, platform::kOpenNoFollow);
    if (opened.err) {
        if (!opened.err.Is(ErrorKind::kNotFound))
            log::Warn("[task] index {} not read: {}", file_, opened.err.Text());
        return;
    }
    auto [text, err] = util::ReadWholeOpenFile(opened.file, file_, kMaxIndexBytes);
    if (err) log::Warn("[task] index {} not read: {}", file_, err.Text());
    // Closed before a rewrite renames over it: Windows refuses to replace an open file.
    opened.file.fd.Reset();
    text_ = std::move(text);
    std::size_t lines = 0;
    const auto index = [&] {
        read_.clear();
        lines = 0;
        read_.reserve(text_.size() / 256 + 16);
        ForEachIndexLine(text_, [&](std::string_view name, std::string_view record) {
            ++lines;
            read_.insert_or_assign(name, record);
        });
    };
    index();
    std::size_t names = 0;
    for (const auto& [name, record] : read_) names += record.empty() ? 0 : 1;
    // A file that was cut short, could not be read, or is mostly replaced lines is written again
    // with only the latest line of each name.
    const bool cut = !text_.empty() && text_.back() != '\n';
    if (!err && !cut && lines <= 2 * names + kSpareLines) return;
    std::string kept;
    kept.reserve(text_.size());
    for (const auto& [name, record] : read_) {
        if (record.empty()) continue;
        kept.append(name).append(1, '\t').append(record).append(1, '\n');
    }
    appendFd_.Reset();  // it would write on into the file the rename replaces
    if (Error written = util::WritePrivateFileAtomic(file_, kept, false)) {
        log::Warn("[task] index {} not rewritten: {}", file_, written.Text());
        broken_ = true;
        return;
    }
    text_ = std::move(kept);
    index();
}

bool KnownIndex::appendLocked(std::string_view line) {
    if (broken_) return false;
    if (!appendFd_.valid()) {
        auto [fd, err] =
            platform::OpenFd(file_, O_RDWR | O_APPEND | O_CREAT | platform::kOpenNoFollow, 0600);
        if (err) {
            log::Warn("[task] index {} not written: {}", file_, err.Text());
            broken_ = true;
            return false;
        }
        // A line that a crash or a full disk cut short goes first, so that the next one never
        // ends it as a line that reads.
        if (Error err = DropCut(fd.get(), file_)) {
            log::Warn("[task] index {} not written: {}", file_, err.Text());
            broken_ = true;
            return false;
        }
        appendFd_ = std::move(fd);
    }
    if (Error err = platform::WriteAll(appendFd_.get(), line, file_)) {
        log::Warn("[task] index {} not written: {}", file_, err.Text());
        broken_ = true;
        appendFd_.Reset();
        return false;
    }
    return true;
}

}  // namespace vorlin::task
