/*
 * Keeps the state of one compress run and formats it for display. Each server event goes through
 * Apply, which finds the image's entry, advances its state and, at its end, has Finish add up
 * counts, bytes and results; ProgressLine reads those sums. The table owns the entries while the
 * queue order holds pointers into it, so the two must change together, as they do in Enter and
 * MoveTo. Nothing here locks, so a call that changes a run must not overlap another call on it.
 */
#include "cli/progress.hpp"

#include <algorithm>
#include <cstdio>

#include "vorlin/protocol/wire.hpp"

namespace vorlin::cli {

std::int64_t SizeAfter(const ImageResult& r) {
    // Kept and Failed results carry a compressedSize of 0, which must not be taken for the file's
    // size.
    const bool hasResult = r.outcome == Outcome::Compressed || r.outcome == Outcome::Skipped ||
                           r.outcome == Outcome::Unchanged;
    return hasResult ? r.compressedSize : r.image.originalSize;
}

Totals Tally(const std::vector<ImageResult>& results) {
    Totals t;
    for (const ImageResult& r : results) {
        // The outcome's enum value is the index, so a new Outcome also needs a wider counts array.
        ++t.counts[static_cast<int>(r.outcome)];
        t.before += r.image.originalSize;
        t.after += SizeAfter(r);
    }
    return t;
}

std::string ExplainFailure(std::string_view serverError, std::string_view cause) {
    std::string text;
    if (serverError == protocol::error::kCompressLarger) return "no smaller result, original kept";
    // Not a server code: MoveTo sets it for an image missing from the new server's listing.
    if (serverError == "NOT_LISTED")
        return "the server that went on after the first one ended does not find it";
    if (serverError == protocol::error::kCompressFailed) {
        text = "the optimiser could not compress it";
        if (cause.empty())
            return text + " (not a readable image, or a tool failed; the server's log says which)";
    } else if (serverError == protocol::error::kCompressFileFailed) {
        text = "the result could not be read back";
    } else {
        // A code without its own sentence is quoted as it came, so it still reaches the user.
        text = "the server reported " + std::string(serverError);
    }
    if (!cause.empty()) text += ": " + std::string(cause);
    return text;
}

CompressionRun::CompressionRun(std::vector<ImageInfo> queued, std::vector<ImageResult> skipped,
                               Clock::time_point start)
    : total_(queued.size()), results_(std::move(skipped)), start_(start) {
    byId_.reserve(total_);
    order_.reserve(total_);
    // The skipped results are in the list already and stay in front; they count in neither total_
    // nor the byte sums.
    results_.reserve(results_.size() + total_);
    for (ImageInfo& image : queued) {
        totalBytes_ += image.originalSize;
        Enter(std::move(image), true);
    }
}

void CompressionRun::Enter(ImageInfo image, bool replace) {
    std::string id = image.id;
    auto [it, fresh] = byId_.try_emplace(std::move(id), Entry{std::move(image)});
    if (!fresh) {
        if (!replace) return;
        const std::size_t index = it->second.index;
        it->second = Entry{std::move(image)};
        it->second.index = index;
        return;
    }
    // The map's elements keep their addresses when it grows, so these pointers stay good until
    // MoveTo replaces the table. An entry's index must always be its place in order_, since Locate
    // moves the cursor by it.
    it->second.index = order_.size();
    order_.push_back(&it->second);
}

void CompressionRun::Add(const std::vector<ImageInfo>& images) {
    for (const ImageInfo& image : images) {
        // A known image, finished or not, must not be counted again: total_ would grow without a
        // new entry to finish, and done_ could never reach it.
        if (byId_.count(image.id) != 0) continue;
        Enter(image, false);
        ++total_;
        totalBytes_ += image.originalSize;
    }
}

CompressionRun::Entry* CompressionRun::Locate(const std::string& id) {
    // The image after the last one found, or that one again, is looked at before the table:
    // a run's events mostly come in order, and hashed lookups over a large run miss the cache.
    for (std::size_t i = cursor_; i < order_.size() && i <= cursor_ + 1; ++i) {
        if (order_[i]->image.id == id) {
            cursor_ = i;
            return order_[i];
        }
    }
    auto it = byId_.find(id);
    if (it == byId_.end()) return nullptr;
    // Moving the cursor here too lets the events that follow in order be found without hashing
    // again. After a hit at place 40, places 40 and 41 are tried first.
    cursor_ = it->second.index;
    return &it->second;
}

const ImageInfo* CompressionRun::Find(const std::string& id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &it->second.image;
}

bool CompressionRun::IsPending(const std::string& id) const {
    auto it = byId_.find(id);
    return it != byId_.end() && it->second.state != Entry::Done;
}

std::optional<ImageResult> CompressionRun::Apply(const ServerEvent& event,
                                                 const ImageInfo** working) {
    if (working) *working = nullptr;
    Entry* found = Locate(event.id);
    // Finished entries stay in the table, so a late or repeated event ends here, before it can
    // change a sum a second time.
    if (found == nullptr || found->state == Entry::Done) return std::nullopt;
    Entry& entry = *found;
    if (event.kind == EventKind::Start || event.kind == EventKind::Known) {
        if (working) *working = &entry.image;
        // Only the first start sets the order; a repeated one leaves the image's place among the
        // working ones alone.
        if (entry.state == Entry::Queued) {
            entry.state = Entry::Working;
            entry.startOrder = ++starts_;
        }
        if (event.kind == EventKind::Start) return std::nullopt;
        return Finish(entry, Outcome::Unchanged, event.compressedSize, {}, {}, event.distance);
    }
    // This only marks the entry. The size comes with the later success event, which then ends as
    // Unchanged instead of Compressed.
    if (event.kind == EventKind::Unchanged) {
        entry.unchanged = true;
        return std::nullopt;
    }
    // No start is required first: a queued image can finish directly.
    if (event.kind == EventKind::Success)
        return Finish(entry, entry.unchanged ? Outcome::Unchanged : Outcome::Compressed,
                      event.compressedSize, {}, {}, event.distance);
    // Finding no smaller result arrives as an error but ends as Kept, so it does not count among
    // the failures.
    if (event.error == protocol::error::kCompressLarger) return Finish(entry, Outcome::Kept, 0, {});
    return Finish(entry, Outcome::Failed, 0, event.error, event.cause);
}

CompressionRun::Moved CompressionRun::MoveTo(const std::vector<ImageInfo>& listing) {
    std::map<std::string, const ImageInfo*> byPath;
    // Paths are the link between the two servers, as their IDs differ. The map points into
    // `listing`, which outlives it.
    for (const ImageInfo& image : listing) byPath[image.path] = &image;
    std::unordered_map<std::string, Entry> waiting;
    Moved moved;
    // In the order of their IDs' text, as always, whatever the table's order.
    std::vector<std::pair<const std::string*, Entry*>> pending;
    for (auto& [key, entry] : byId_)
        if (entry.state != Entry::Done) pending.emplace_back(&key, &entry);
    std::sort(pending.begin(), pending.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    // IDs are the new server's from here on: one of them may be an old ID of another image.
    for (const auto& item : pending) {
        Entry& entry = *item.second;
        auto found = byPath.find(entry.image.path);
        if (found == byPath.end()) {
            moved.finished.push_back(Finish(entry, Outcome::Failed, 0, "NOT_LISTED"));
        } else if (found->second->compressedSize) {
            moved.finished.push_back(
                Finish(entry, Outcome::Compressed, *found->second->compressedSize, {}));
        } else {
            // A fresh entry drops the old state, start order and unchanged mark, so the image
            // waits as if never started. Its image data is kept except for the ID, so its original
            // size still matches what totalBytes_ counted.
            Entry again{entry.image};
            again.image.id = found->second->id;
            moved.ids.push_back(again.image.id);
            waiting[again.image.id] = std::move(again);
        }
    }
    // This destroys the old entries, so pointers got earlier from Find, Working or Apply no longer
    // hold. Finished images live on as copies in results_. order_ and cursor_ refer to the old
    // table as well and must be rebuilt before the next Locate.
    byId_ = std::move(waiting);
    // In the order they are queued again.
    order_.clear();
    cursor_ = 0;
    for (const std::string& id : moved.ids) {
        Entry& entry = byId_.at(id);
        entry.index = order_.size();
        order_.push_back(&entry);
    }
    return moved;
}

ImageResult CompressionRun::Finish(Entry& entry, Outcome outcome, std::int64_t compressedSize,
                                   std::string error, std::string cause,
                                   std::optional<double> distance) {
    // The one place where an entry becomes Done and the sums grow. It does not check for a second
    // call, so callers pass only entries that are not Done.
    entry.state = Entry::Done;
    ++done_;
    // Failed and kept images count too: this measures work gone through, for Remaining, not bytes
    // saved.
    doneBytes_ += entry.image.originalSize;
    ImageResult result{entry.image,      outcome,          compressedSize,
                       std::move(error), std::move(cause), distance};
    // The other outcomes pass a size of 0, which would count the whole original as saved.
    if (outcome == Outcome::Compressed || outcome == Outcome::Unchanged)
        saved_ += entry.image.originalSize - compressedSize;
    results_.push_back(result);
    return result;
}

std::vector<const ImageInfo*> CompressionRun::Working() const {
    std::vector<const Entry*> entries;
    for (const auto& [id, entry] : byId_) {
        if (entry.state == Entry::Working) entries.push_back(&entry);
    }
    // The table has no useful order, so the start numbers give it: the lowest is the oldest start.
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return a->startOrder < b->startOrder; });
    std::vector<const ImageInfo*> out;
    for (const Entry* e : entries) out.push_back(&e->image);
    return out;
}

std::optional<Clock::duration> CompressionRun::Remaining(Clock::time_point now) const {
    // Finished images may all be empty files, so the byte sum is checked as well, to avoid
    // dividing by zero.
    if (doneBytes_ <= 0 || done_ == 0) return std::nullopt;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Assumes the rest goes at the same bytes per second: 25 of 100 bytes done in 10 s gives 10 *
    // 75 / 25 = 30 s left.
    const double left =
        elapsed * static_cast<double>(totalBytes_ - doneBytes_) / static_cast<double>(doneBytes_);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left));
}

namespace {

// Display columns of UTF-8 text: one per code point (continuation bytes take none).
std::size_t Columns(std::string_view s) {
    std::size_t n = 0;
    // Continuation bytes have 10 as their top bits. "é" is C3 A9: C3 counts, A9 does not, so it
    // takes one column.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The longest prefix of at most `columns` columns, never cutting a code point.
std::string_view CutToColumns(std::string_view s, std::size_t columns) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // The cut comes at the first byte of the next code point, so the last one that fits
            // keeps all its bytes.
            if (n == columns) return s.substr(0, i);
            ++n;
        }
    }
    return s;
}

std::string BaseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string ProgressLine(const CompressionRun& run, Clock::time_point now, std::size_t width) {
    char head[96];
    const std::size_t total = run.total();
    // Padding the done count to the total's width keeps the line from shifting as it grows: 12 of
    // 200 gives "[ 12/200]".
    const int digits = static_cast<int>(std::to_string(total).size());
    // The division rounds down, so 199 of 200 shows 99% and 100% waits for the last image. An
    // empty run shows 100% instead of dividing by zero.
    const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(run.done() * 100 / total);
    std::snprintf(head, sizeof head, "[%*zu/%zu] %3u%%", digits, run.done(), total, percent);
    std::string line = head;
    line += "  saved " + HumanBytes(run.bytesSaved());
    line += "  " + ClockText(now - run.start());
    if (auto left = run.Remaining(now); left && !run.finished()) {
        line += ", about " + ClockText(*left) + " left";
    }
    const auto working = run.Working();
    if (!working.empty()) {
        line += " ";
        // At most three names are shown, oldest start first; with five at work the line ends in "
        // +2".
        const std::size_t shown = std::min<std::size_t>(working.size(), 3);
        for (std::size_t i = 0; i < shown; ++i) {
            line += ' ';
            line += BaseName(working[i]->path);
        }
        if (working.size() > shown) line += " +" + std::to_string(working.size() - shown);
    }
    if (Columns(line) > width) line = std::string(CutToColumns(line, width));
    return line;
}

// Neither this nor Tick records a redraw, so the caller must call Drawn after each one; until the
// first, a redraw is always due. With the default gaps, a change 40 ms after a redraw is refused
// but remembered, and a Tick at 100 ms lets it through. Without a change, Tick waits for the full
// second.
bool RedrawLimiter::Changed(Clock::time_point now) {
    dirty_ = true;
    return !last_ || now - *last_ >= minGap_;
}

bool RedrawLimiter::Tick(Clock::time_point now) {
    if (!last_) return true;
    const auto gap = now - *last_;
    return (dirty_ && gap >= minGap_) || gap >= maxGap_;
}

void RedrawLimiter::Drawn(Clock::time_point now) {
    last_ = now;
    dirty_ = false;
}

std::string HumanBytes(std::int64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    const bool negative = bytes < 0;
    double v = static_cast<double>(negative ? -bytes : bytes);
    int unit = 0;
    // Stops at the last unit, so larger values stay in TiB and the index stays inside the array.
    // 1536 gives "1.5 KiB".
    while (v >= 1024 && unit < 4) {
        v /= 1024;
        ++unit;
    }
    char buf[32];
    if (unit == 0) {
        std::snprintf(buf, sizeof buf, "%s%lld B", negative ? "-" : "",
                      static_cast<long long>(negative ? -bytes : bytes));
    } else {
        std::snprintf(buf, sizeof buf, "%s%.1f %s", negative ? "-" : "", v, units[unit]);
    }
    return buf;
}

std::string Thousands(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: 1234567 gets one with 6 left
        // and one with 3 left. The i > 0 test prevents a leading comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

std::string ClockText(Clock::duration d) {
    // Fractions of a second are dropped and a negative time shows as 0:00. 3723 s gives 1, 62 % 60
    // = 2 and 3: "1:02:03".
    long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (s < 0) s = 0;
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    }
    return buf;
}

std::string SavedPercent(std::int64_t before, std::int64_t after) {
    // Guards the division below when there were no bytes at all.
    if (before <= 0) return "0.0%";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%",
                  100.0 * static_cast<double>(before - after) / static_cast<double>(before));
    return buf;
}

std::string DistanceText(double distance) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", distance);
    return buf;
}

std::string SecondsText(Clock::duration d) {
    char buf[32];
    // Counts in floating point to keep the fraction that ClockText drops: 1440 ms gives "1.4 s".
    std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
    return buf;
}

}  // namespace vorlin::cli
