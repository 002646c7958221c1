/*
 * Turns the course of a CompressionRun into text for a person at a terminal, for a log or for a
 * program. The two Make functions pick a reporter by output mode, and the run's events reach it as
 * calls from Begin to End or Interrupted. The terminal reporters keep one status line at the
 * bottom and must erase it before printing anything else, while the plain and JSON reporters write
 * a line per event. Text leaves through Emit, which flushes at once, or EmitLater, which leaves it
 * in stdout's buffer for a later flush.
 */
#include "cli/output.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "cli/paths.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/terminal.hpp"

namespace vorlin::cli {
namespace {

namespace json = boost::json;

// These words are also the "status" values of the JSON output, so renaming one changes what
// scripts read. ResultLine pads them to 12 columns, so none may be longer than that.
const char* OutcomeWord(Outcome o) {
    switch (o) {
        case Outcome::Compressed:
            return "compressed";
        case Outcome::Kept:
            return "kept";
        case Outcome::Failed:
            return "failed";
        case Outcome::Skipped:
            return "skipped";
        case Outcome::Unchanged:
            return "unchanged";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new outcome is not handled.
    return "";
}

// What happened to an image that was not compressed, after its outcome's word.
std::string Detail(const ImageResult& r) {
    // Compressed yields an empty text, and the callers in this file leave the detail out for that
    // outcome.
    switch (r.outcome) {
        case Outcome::Kept:
            return "no smaller result, original kept";
        case Outcome::Skipped:
            return "compressed already (restore it to compress it again)";
        case Outcome::Unchanged:
            return "the output folder holds its result already (--force makes it again)";
        case Outcome::Failed:
            return ExplainFailure(r.error, r.cause);
        case Outcome::Compressed:
            break;
    }
    return "";
}

std::string Repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Counts code points in UTF-8 text by skipping continuation bytes, those of the form 10xxxxxx. "é"
// is the two bytes C3 A9 and counts as 1, where size() would say 2 and misalign the table.
std::size_t Columns(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// "compressed  pictures/beach.jpg  5,048 -> 1,586 bytes (68.6% saved)": one finished image.
std::string ResultLine(const ImageResult& r, const std::string& workingDir) {
    std::string line = std::string(OutcomeWord(r.outcome));
    // Fills the word up to 12 columns: "kept" gets 8 spaces, "compressed" gets 2. The subtraction
    // is unsigned, so a word of more than 12 letters would wrap round to a huge count.
    line += Repeat(' ', 12 - line.size());
    line += DisplayPath(r.image.path, workingDir) + "  ";
    // Only these two outcomes show both sizes here. A skipped image gets its original size and the
    // reason, though the table does show a size after for it.
    if (r.outcome == Outcome::Compressed || r.outcome == Outcome::Unchanged) {
        line += Thousands(r.image.originalSize) + " -> " + Thousands(r.compressedSize) +
                " bytes (" + SavedPercent(r.image.originalSize, r.compressedSize) + " saved)";
        if (r.distance) line += ", quality " + DistanceText(*r.distance);
    } else {
        line += Thousands(r.image.originalSize) + " bytes: " + Detail(r);
    }
    return line;
}

// The running totals of a watch: "Watching: 12 images, 10 compressed, 1 kept, 1 failed; 1.2 MiB
// saved (58.9%); working on chart.png".
std::string WatchStatusLine(const CompressionRun& run) {
    // Counted afresh from the results at each call, so the line cannot drift from the run's own
    // records.
    const Totals t = Tally(run.results());
    std::string line = "Watching: " + std::to_string(run.results().size()) + " images, " +
                       std::to_string(t.count(Outcome::Compressed)) + " compressed, " +
                       std::to_string(t.count(Outcome::Kept)) + " kept, " +
                       std::to_string(t.count(Outcome::Failed)) + " failed; " +
                       HumanBytes(t.before - t.after) + " saved (" +
                       SavedPercent(t.before, t.after) + ")";
    const std::vector<const ImageInfo*> working = run.Working();
    if (!working.empty()) {
        // Names the first image in progress and counts the others: with three at work, "working on
        // chart.png +2".
        line += "; working on " + std::string(util::path::native::Base(working.front()->path));
        if (working.size() > 1) line += " +" + std::to_string(working.size() - 1);
    }
    return line;
}

// Shows one progress line while the run goes on and prints the table of results at its end. Draw
// and ClearLine share shown_, the width left on screen; text printed without going through
// ClearLine would land on top of the line.
class TerminalReporter : public CompressReporter {
  public:
    TerminalReporter(std::string workingDir, bool measure)
        : workingDir_(std::move(workingDir)), measure_(measure) {}

    void Begin(const CompressionRun& run) override { Draw(run, Clock::now()); }
    void Started(const CompressionRun& run, const ImageInfo&) override { Changed(run); }
    void Finished(const CompressionRun& run, const ImageResult&) override { Changed(run); }
    // Called though nothing has finished, so that a line depending on the time can move on; the
    // limiter decides whether a redraw is due.
    void Tick(const CompressionRun& run) override {
        const auto now = Clock::now();
        if (limiter_.Tick(now)) Draw(run, now);
    }
    void End(const CompressionRun& run) override {
        const auto now = Clock::now();
        Draw(run, now);  // the final count, whatever the limiter says
        // Leaves the cursor in the first column of an empty line, where the table can start.
        ClearLine();
        PrintTable(run);
        Emit(stdout, TotalLine(run, now) + "\n");
    }
    // The table goes to stdout and the sentence to stderr, so redirected results stay free of it.
    void Interrupted(const CompressionRun& run, bool serverGoesOn) override {
        ClearLine();
        PrintTable(run);
        Emit(stderr, InterruptedSentence(run, serverGoesOn));
    }

    // Static and public because PlainReporter, which is not derived from this class, uses the same
    // sentence. Example: "Interrupted: 3 of 10 images done."
    static std::string InterruptedSentence(const CompressionRun& run, bool serverGoesOn) {
        return "Interrupted: " + std::to_string(run.done()) + " of " + std::to_string(run.total()) +
               " images done" + (serverGoesOn ? "; the server goes on with the rest." : ".") + "\n";
    }

  protected:
    void Changed(const CompressionRun& run) {
        const auto now = Clock::now();
        if (limiter_.Changed(now)) Draw(run, now);
    }
    // The line at the bottom, redrawn in place; at most `width` columns.
    virtual std::string StatusLine(const CompressionRun& run, Clock::time_point now,
                                   std::size_t width) const {
        return ProgressLine(run, now, width);
    }
    // Draws regardless of the limiter; callers that want to be held back ask it first. Widths
    // below 20 count as 20, so 80 columns give a line of at most 79 and 10 columns give 19.
    void Draw(const CompressionRun& run, Clock::time_point now) {
        // One column short of the width: writing the last column would wrap on some terminals.
        const std::size_t width = std::max<std::size_t>(TerminalWidth(stdout), 20) - 1;
        std::string line = StatusLine(run, now, width);
        const std::size_t cols = Columns(line);
        std::string text = "\r" + line;
        // A shorter line must cover what the last one left: after 50 columns, a line of 42 gets 8
        // spaces behind it.
        if (cols < shown_) text += Repeat(' ', shown_ - cols);
        shown_ = cols;
        Emit(stdout, text);
        // The limiter hears of forced redraws too, not only of those it allowed.
        limiter_.Drawn(now);
    }
    void ClearLine() {
        if (shown_ > 0) {
            // For 5 columns shown this is a carriage return, 5 spaces and another carriage return:
            // back to the start, overwrite, back again. With nothing shown, nothing is written.
            std::string blank(shown_ + 2, ' ');
            blank.front() = blank.back() = '\r';
            Emit(stdout, blank);
        }
        // Marks the line as gone, so that a second call writes nothing and the next Draw adds no
        // padding.
        shown_ = 0;
    }
    void PrintTable(const CompressionRun& run) {
        if (run.results().empty()) return;
        // Sorts pointers, which leaves the run's own order alone and copies no results. They stay
        // valid because the run is not changed while the table is built.
        std::vector<const ImageResult*> sorted;
        for (const auto& r : run.results()) sorted.push_back(&r);
        std::sort(sorted.begin(), sorted.end(), [](const ImageResult* a, const ImageResult* b) {
            return a->image.path < b->image.path;
        });
        std::vector<std::string> header = {"Before", "After", "Saved", "Image"};
        // Index 3 puts "Quality" just before "Image". The rows below insert their cell at the same
        // index, so the two have to change together.
        if (measure_) header.insert(header.begin() + 3, "Quality");
        Table table(std::move(header));
        for (const ImageResult* r : sorted) {
            // The outcomes that have a result to compare with the original; kept and failed images
            // show "-" for both the size and the saving.
            const bool smaller = r->outcome == Outcome::Compressed ||
                                 r->outcome == Outcome::Skipped || r->outcome == Outcome::Unchanged;
            std::string image = DisplayPath(r->image.path, workingDir_);
            // Unchanged gets its bare word, to keep the table short, and compressed gets nothing.
            // The others add their reason, as in "a.png  kept: no smaller result, original kept".
            if (r->outcome == Outcome::Unchanged) {
                image += "  unchanged";
            } else if (r->outcome != Outcome::Compressed) {
                image += "  ";
                image += OutcomeWord(r->outcome);
                image += ": " + Detail(*r);
            }
            std::vector<std::string> row = {
                HumanBytes(r->image.originalSize), smaller ? HumanBytes(SizeAfter(*r)) : "-",
                smaller ? SavedPercent(r->image.originalSize, SizeAfter(*r)) : "-", image};
            // An image without a measured distance still gets a "-", or its name would slide into
            // the Quality column.
            if (measure_)
                row.insert(row.begin() + 3, r->distance ? DistanceText(*r->distance) : "-");
            table.Add(std::move(row));
        }
        Emit(stdout, table.Render());
    }

    std::string workingDir_;
    bool measure_ = false;
    RedrawLimiter limiter_;
    std::size_t shown_ = 0;  // columns of the progress line on screen
};

// One line per finished image and nothing redrawn, so the output suits a pipe or a log file. The
// lines are buffered and show up at the next Emit or FlushOutput, or when the buffer fills.
class PlainReporter : public CompressReporter {
  public:
    explicit PlainReporter(std::string workingDir) : workingDir_(std::move(workingDir)) {}

    void Begin(const CompressionRun& run) override {
        // Results the run already holds when it begins get their lines here, so that none is left
        // out.
        for (const ImageResult& r : run.results()) Finished(run, r);
    }
    void Started(const CompressionRun&, const ImageInfo&) override {}
    void Finished(const CompressionRun&, const ImageResult& r) override {
        EmitLater(ResultLine(r, workingDir_) + "\n");
    }
    void Tick(const CompressionRun&) override {}
    void End(const CompressionRun& run) override {
        Emit(stdout, TotalLine(run, Clock::now()) + "\n");
    }
    void Interrupted(const CompressionRun& run, bool serverGoesOn) override {
        Emit(stderr, TerminalReporter::InterruptedSentence(run, serverGoesOn));
    }

  private:
    std::string workingDir_;
};

// A watch on a terminal: one line per finished image above the running totals, which are
// redrawn in place until Ctrl-C.
class WatchTerminalReporter final : public TerminalReporter {
  public:
    // The base class is initialised first, so it gets a copy; moving the string there would leave
    // dir_ empty. A watch shows no measured quality.
    explicit WatchTerminalReporter(std::string workingDir)
        : TerminalReporter(workingDir, false), dir_(std::move(workingDir)) {}

    // Erase, print, draw again: the result takes the place of the status line, which reappears
    // below it. The redraw skips the limiter, since otherwise the totals could be missing until
    // the next tick.
    void Finished(const CompressionRun& run, const ImageResult& r) override {
        ClearLine();
        Emit(stdout, ResultLine(r, dir_) + "\n");
        Draw(run, Clock::now());
    }
    // Stopping is how a watch normally ends, so it prints its totals on stdout instead of the
    // interruption sentence. No table follows, as each image already had its line.
    void Interrupted(const CompressionRun& run, bool) override {
        ClearLine();
        Emit(stdout, TotalLine(run, Clock::now()) + "\n");
    }

  private:
    std::string StatusLine(const CompressionRun& run, Clock::time_point,
                           std::size_t width) const override {
        std::string line = WatchStatusLine(run);
        // Cut by code points: never wider than the terminal, so the redraw stays on one line.
        std::size_t cols = 0, at = 0;
        // Stops at the first byte of the code point after the last one that fits, so no character
        // is cut in half. With width 3, "aéxy" breaks at y, byte 4, and keeps "aéx". A line that
        // fits runs to its end and stays whole.
        for (; at < line.size(); ++at) {
            if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80 && cols++ == width) break;
        }
        line.resize(at);
        return line;
    }

    std::string dir_;
};

// A watch elsewhere: the plain lines, and the totals when it is stopped.
class WatchPlainReporter final : public PlainReporter {
  public:
    using PlainReporter::PlainReporter;
    void Interrupted(const CompressionRun& run, bool) override {
        Emit(stdout, TotalLine(run, Clock::now()) + "\n");
    }
};

// Writes one JSON object per line, told apart by "event": start, done, and at the end summary or
// interrupted. A reader can parse line by line without waiting for the end.
class JsonReporter final : public CompressReporter {
  public:
    // Images finished before the run began appear as "done" without a "start" before them; a
    // reader must not rely on pairs.
    void Begin(const CompressionRun& run) override {
        for (const ImageResult& r : run.results()) Finished(run, r);
    }
    void Started(const CompressionRun&, const ImageInfo& image) override {
        EmitLater(json::serialize(
                      json::object{{"event", "start"}, {"id", image.id}, {"path", image.path}}) +
                  "\n");
    }
    void Finished(const CompressionRun&, const ImageResult& r) override {
        json::object o{{"event", "done"},
                       {"id", r.image.id},
                       {"path", r.image.path},
                       {"status", OutcomeWord(r.outcome)},
                       {"originalSize", r.image.originalSize}};
        // Keys are left out where they do not apply, rather than set to null: a kept image has no
        // compressedSize, and only a failed one has an error.
        if (r.outcome == Outcome::Compressed || r.outcome == Outcome::Skipped ||
            r.outcome == Outcome::Unchanged)
            o["compressedSize"] = r.compressedSize;
        if (r.outcome == Outcome::Failed) o["error"] = r.error;
        if (!r.cause.empty()) o["cause"] = r.cause;
        if (r.outcome != Outcome::Compressed) o["reason"] = Detail(r);
        std::string line = json::serialize(o);
        // Written by hand: Boost.JSON writes every double in exponent form ("8.3E-1").
        if (r.distance) line.insert(line.size() - 1, ",\"distance\":" + DistanceText(*r.distance));
        EmitLater(line + "\n");
    }
    void Tick(const CompressionRun&) override {}
    void End(const CompressionRun& run) override {
        json::object o = Summary(run);
        Line(o);
    }
    // The summary's figures under another event name. "images" counts the results so far, while
    // "queued" is the run's total.
    void Interrupted(const CompressionRun& run, bool serverGoesOn) override {
        json::object o = Summary(run);
        o["event"] = "interrupted";
        o["done"] = run.done();
        o["queued"] = run.total();
        o["serverGoesOn"] = serverGoesOn;
        Line(o);
    }

  private:
    // The milliseconds run from the start of the run to this call, so it is to be built when the
    // run ends or is interrupted.
    static json::object Summary(const CompressionRun& run) {
        const Totals t = Tally(run.results());
        return json::object{{"event", "summary"},
                            {"images", run.results().size()},
                            {"compressed", t.count(Outcome::Compressed)},
                            {"kept", t.count(Outcome::Kept)},
                            {"failed", t.count(Outcome::Failed)},
                            {"skipped", t.count(Outcome::Skipped)},
                            {"unchanged", t.count(Outcome::Unchanged)},
                            {"originalSize", t.before},
                            {"finalSize", t.after},
                            {"saved", t.before - t.after},
                            {"milliseconds", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 Clock::now() - run.start())
                                                 .count()}};
    }
    // Emit also flushes the start and done lines still in stdout's buffer, which therefore come
    // out ahead of this one.
    static void Line(const json::object& o) { Emit(stdout, json::serialize(o) + "\n"); }
};

}  // namespace

// An explicit wish for JSON wins even on a terminal.
OutputMode ChooseOutputMode(bool json, std::FILE* stream) {
    if (json) return OutputMode::Json;
    return platform::IsTerminal(stream) ? OutputMode::Terminal : OutputMode::Plain;
}

std::size_t TerminalWidth(std::FILE* stream) {
    const std::size_t columns = platform::TerminalColumns(stream);
    // Zero columns means the width is not known; 80 is the usual width to assume.
    return columns > 0 ? columns : 80;
}

void Emit(std::FILE* stream, std::string_view text) {
    // Pushes out waiting stdout text before writing to another stream, so that messages appear in
    // the order they were issued when both end up on the same screen.
    if (stream != stdout) std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Saves a flush per line when many results come at once. A caller about to wait should call
// FlushOutput, or the lines may stay unseen until later output.
void EmitLater(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void FlushOutput() {
    std::fflush(stdout);
}

// Works in two passes, as a column's width is known only after all rows were seen. Widths count
// code points, not bytes. Rows may differ in length; the list of widths grows to the longest.
std::string Table::Render() const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], Columns(row[i]));
    }
    std::string out;
    for (const auto& row : rows_) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += "  ";
            // The last cell of a row is not padded, so image names start at the same column and
            // lines carry no trailing spaces.
            if (i + 1 == row.size()) {
                out += row[i];
            } else {
                // Pads on the left to line numbers up at their right edge: "Before" over "1.2 MiB"
                // gets one space. The width is the maximum over the column, so the subtraction
                // cannot fall below zero.
                out += Repeat(' ', widths[i] - Columns(row[i])) + row[i];
            }
        }
        out += "\n";
    }
    return out;
}

std::unique_ptr<CompressReporter> MakeCompressReporter(OutputMode mode, std::string workingDir,
                                                       bool measure) {
    // measure matters for the terminal's table alone; the plain and JSON reporters show a distance
    // whenever a result has one. Json leaves the switch for the shared return at the end.
    switch (mode) {
        case OutputMode::Terminal:
            return std::make_unique<TerminalReporter>(std::move(workingDir), measure);
        case OutputMode::Plain:
            return std::make_unique<PlainReporter>(std::move(workingDir));
        case OutputMode::Json:
            break;
    }
    return std::make_unique<JsonReporter>();
}

std::unique_ptr<CompressReporter> MakeWatchReporter(OutputMode mode, std::string workingDir) {
    switch (mode) {
        case OutputMode::Terminal:
            return std::make_unique<WatchTerminalReporter>(std::move(workingDir));
        case OutputMode::Plain:
            return std::make_unique<WatchPlainReporter>(std::move(workingDir));
        case OutputMode::Json:
            break;
    }
    // A watch needs no JSON reporter of its own: stopped by the user, it ends with the
    // "interrupted" object.
    return std::make_unique<JsonReporter>();
}

// Compressed, kept and failed appear even at zero, the other two outcomes only when they occurred:
// "Total: 3 images, 2 compressed, 0 kept, 0 failed, 1 unchanged; ...". The caller supplies the
// time, so End uses one instant for its last drawing and for this line.
std::string TotalLine(const CompressionRun& run, Clock::time_point now) {
    const Totals t = Tally(run.results());
    std::string line = "Total: " + std::to_string(run.results().size()) + " images, " +
                       std::to_string(t.count(Outcome::Compressed)) + " compressed, " +
                       std::to_string(t.count(Outcome::Kept)) + " kept, " +
                       std::to_string(t.count(Outcome::Failed)) + " failed";
    if (const std::size_t skipped = t.count(Outcome::Skipped); skipped > 0)
        line += ", " + std::to_string(skipped) + " compressed already";
    if (const std::size_t unchanged = t.count(Outcome::Unchanged); unchanged > 0)
        line += ", " + std::to_string(unchanged) + " unchanged";
    line += "; " + Thousands(t.before) + " -> " + Thousands(t.after) + " bytes, " +
            Thousands(t.before - t.after) + " saved (" + SavedPercent(t.before, t.after) + ") in " +
            SecondsText(now - run.start()) + ".";
    return line;
}

}  // namespace vorlin::cli
