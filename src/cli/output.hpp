#pragma once
// What a compress command prints, in three forms: on a terminal a live progress line, then a
// table and a total; elsewhere one plain line per finished image and the total; with --json one
// JSON object per line. Results go to standard output, problems to standard error. Every line is
// flushed when written.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/progress.hpp"

namespace vorlin::cli {

enum class OutputMode { Terminal, Plain, Json };

// Terminal when `stream` is one (and --json was not asked for).
OutputMode ChooseOutputMode(bool json, std::FILE* stream);
// The terminal's width in columns; 80 when it does not say.
std::size_t TerminalWidth(std::FILE* stream);

// Writes `text` and flushes (standard output first, before anything on another stream, so
// that the two keep their order).
void Emit(std::FILE* stream, std::string_view text);
// Writes `text` to standard output without flushing it: for the lines of a run that come in
// bursts (thousands of known results at once). FlushOutput writes them; the run's loop calls it
// whenever it is about to wait.
void EmitLater(std::string_view text);
void FlushOutput();

// Columns aligned by their widest cell: numbers to the right, the last column to the left.
class Table {
  public:
    explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    // Every row, each ending in a line break.
    std::string Render() const;

  private:
    std::vector<std::vector<std::string>> rows_;
};

class CompressReporter {
  public:
    virtual ~CompressReporter() = default;
    // The images are queued (skipped ones are in the run's results already).
    virtual void Begin(const CompressionRun& run) = 0;
    virtual void Started(const CompressionRun& run, const ImageInfo& image) = 0;
    virtual void Finished(const CompressionRun& run, const ImageResult& result) = 0;
    // Called about ten times a second while images are being compressed.
    virtual void Tick(const CompressionRun& run) = 0;
    // Every image has finished.
    virtual void End(const CompressionRun& run) = 0;
    // Stopped by a signal before the end. `serverGoesOn`: the server (not ours) keeps working.
    virtual void Interrupted(const CompressionRun& run, bool serverGoesOn) = 0;
};

// `measure`: the results were asked to be measured; the table gets a Quality column.
std::unique_ptr<CompressReporter> MakeCompressReporter(OutputMode mode, std::string workingDir,
                                                       bool measure = false);

// A watch's: as a compress command's, but on a terminal one line per finished image above a
// status line with the running totals; Interrupted (Ctrl-C, its usual end) prints the totals.
std::unique_ptr<CompressReporter> MakeWatchReporter(OutputMode mode, std::string workingDir);

// "Total: 3 images, 2 compressed, 1 kept, 0 failed; 143,814 -> 46,670 bytes, 97,144 saved
// (67.5%) in 1.4 s."
std::string TotalLine(const CompressionRun& run, Clock::time_point now);

}  // namespace vorlin::cli
