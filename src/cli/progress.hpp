#pragma once
// The state of one compress command: which images were queued, which are being worked on, how
// each ended; and the texts that show it (the live progress line, sizes, times).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/api.hpp"

namespace vorlin::cli {

using Clock = std::chrono::steady_clock;

enum class Outcome {
    Compressed,  // a smaller result was written
    Kept,        // no smaller result: the original stays (not a failure)
    Failed,      // the server could not compress it
    Skipped,     // not sent: compressed already
    Unchanged,   // the output folder held this original's result already: nothing was made
};

struct ImageResult {
    ImageInfo image;
    Outcome outcome = Outcome::Failed;
    std::int64_t compressedSize = 0;  // Compressed (and Skipped, Unchanged: the size it has)
    std::string error;                // Failed: the server's text
    std::string cause;                // Failed: why, when the server's log tells (else empty)
    std::optional<double> distance;   // Compressed: the measured distance, when asked for
};

// The size the image's file has after the run (the original's where nothing was written).
std::int64_t SizeAfter(const ImageResult& result);

// Counts and byte sums over results.
struct Totals {
    std::size_t counts[5] = {0, 0, 0, 0, 0};  // by Outcome
    std::int64_t before = 0, after = 0;
    std::size_t count(Outcome o) const { return counts[static_cast<int>(o)]; }
};
Totals Tally(const std::vector<ImageResult>& results);

// A sentence for a failure text of the server, with its cause when known.
std::string ExplainFailure(std::string_view serverError, std::string_view cause = {});

class CompressionRun {
  public:
    CompressionRun(std::vector<ImageInfo> queued, std::vector<ImageResult> skipped,
                   Clock::time_point start);

    // Applies an event. Events of images outside this run, and repeated ones, change nothing.
    // A start may arrive after the image's end (the server does not order them): it is ignored.
    // Returns the result when the event finished one of this run's images. `working`, when
    // given, is set to the image a start (or a known result, which both starts and finishes it)
    // names while it had not finished (else null), so that the caller need not look it up again.
    std::optional<ImageResult> Apply(const ServerEvent& event, const ImageInfo** working = nullptr);
    // Images that join the run while it goes (a watch queued them); ones known already stay as
    // they are.
    void Add(const std::vector<ImageInfo>& images);
    // Whether the event names an image of this run that has not finished.
    bool IsPending(const std::string& id) const;
    // The queued image with this ID, or null.
    const ImageInfo* Find(const std::string& id) const;

    // After a move to another server, whose images are `listing`: each image not finished yet
    // finishes as compressed when that server lists it so (its result was written before the
    // move; the new server took it over from the cache), finishes as failed ("NOT_LISTED") when
    // it is not listed, and otherwise takes its ID there and waits again. Events of the old
    // server's IDs no longer count.
    struct Moved {
        std::vector<ImageResult> finished;
        std::vector<std::string> ids;  // to queue on the new server
    };
    Moved MoveTo(const std::vector<ImageInfo>& listing);

    std::size_t total() const { return total_; }
    std::size_t done() const { return done_; }
    bool finished() const { return done_ == total_; }
    Clock::time_point start() const { return start_; }
    // Bytes saved by the results so far.
    std::int64_t bytesSaved() const { return saved_; }
    // The images started and not finished, oldest start first.
    std::vector<const ImageInfo*> Working() const;
    // Every result: skipped ones first, then in finishing order.
    const std::vector<ImageResult>& results() const { return results_; }
    // Estimated time left, from the bytes of the finished images; nothing before the first.
    std::optional<Clock::duration> Remaining(Clock::time_point now) const;

  private:
    struct Entry {
        ImageInfo image;
        enum { Queued, Working, Done } state = Queued;
        std::uint64_t startOrder = 0;
        bool unchanged = false;  // its success will be a known result's
        std::size_t index = 0;   // in order_
    };
    ImageResult Finish(Entry& entry, Outcome outcome, std::int64_t compressedSize,
                       std::string error, std::string cause = {},
                       std::optional<double> distance = {});
    // Adds the image unless its ID is taken (`replace`: the new one takes its place).
    void Enter(ImageInfo image, bool replace);
    // The entry of the ID, or null.
    Entry* Locate(const std::string& id);

    std::size_t total_ = 0;
    // Done entries stay until a move. Hashed: every event of a run looks its image up.
    std::unordered_map<std::string, Entry> byId_;
    // The entries in the order they were queued, which is the order the server mostly reports
    // them in; `cursor_` is where the last lookup found one.
    std::vector<Entry*> order_;
    std::size_t cursor_ = 0;
    std::vector<ImageResult> results_;
    Clock::time_point start_;
    std::size_t done_ = 0;
    std::uint64_t starts_ = 0;
    std::int64_t saved_ = 0;
    std::int64_t doneBytes_ = 0, totalBytes_ = 0;
};

// "[ 12/200]   6%  saved 1.2 MiB  0:03, about 0:45 left  photo.jpg, b.png +3", cut to `width`
// columns (never wider, so that redrawing with a carriage return stays on one line).
std::string ProgressLine(const CompressionRun& run, Clock::time_point now, std::size_t width);

// Redraws of the progress line: at most one per `minGap` (10 a second), and one at least every
// second so the clock moves.
class RedrawLimiter {
  public:
    explicit RedrawLimiter(Clock::duration minGap = std::chrono::milliseconds(100),
                           Clock::duration maxGap = std::chrono::seconds(1))
        : minGap_(minGap), maxGap_(maxGap) {}
    // Something changed at `now`; true when a redraw is due now.
    bool Changed(Clock::time_point now);
    // The periodic check; true when a redraw is due (pending change, or the clock's turn).
    bool Tick(Clock::time_point now);
    // Records a redraw done at `now`.
    void Drawn(Clock::time_point now);

  private:
    Clock::duration minGap_, maxGap_;
    std::optional<Clock::time_point> last_;
    bool dirty_ = false;
};

// 812 B, 1.4 KiB, 138.4 KiB, 2.0 MiB, ...
std::string HumanBytes(std::int64_t bytes);
// 141,692
std::string Thousands(std::int64_t n);
// 0:07, 12:34, 1:02:03
std::string ClockText(Clock::duration d);
// The share saved, "42.4%"; "0.0%" when nothing was saved or there was nothing.
std::string SavedPercent(std::int64_t before, std::int64_t after);
// A measured distance as shown and written: two decimals at most, "0.83".
std::string DistanceText(double distance);
// Seconds with one decimal, "1.4 s".
std::string SecondsText(Clock::duration d);

}  // namespace vorlin::cli
