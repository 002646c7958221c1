#pragma once
// The process-wide console log: one coloured line per entry on standard output.
//
//   ESC[<colour>m<level word right-aligned in 6>ESC[0m[<elapsed seconds, %04d>] <message, padded to
//   25>\n
//
// Every line is written with a single write(2), so lines reach a pipe whole and at once (the
// front-end reads standard output as the server runs). The system keeps one write of up to
// 4,096 bytes (PIPE_BUF) whole against writes from other threads (pipes, terminals and files
// alike), so such lines are written without taking the log's lock exclusively and busy threads do
// not queue for it; a longer line takes it alone. Write errors are ignored: logging never fails a
// caller.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vorlin::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

// The text of one console line (without writing it); `elapsedSeconds` is whole seconds.
std::string FormatLine(Level level, long long elapsedSeconds, std::string_view message);

// Sets the threshold: Debug when `debug`, Info otherwise. The start instant is taken when the
// process starts (static initialisation of the log).
void Init(bool debug);
bool Enabled(Level level);

// Writes one entry when its level passes the threshold.
void Write(Level level, std::string_view message);

// Writes bytes to standard output as one write, under the same rule as the console lines, so the
// HTTP access log and the console log never interleave within a line.
void WriteStdout(std::string_view bytes);

// Writes bytes to standard error directly (no lock, no capture), for failure reports and the
// last words of a process; write errors are ignored.
void WriteStderr(std::string_view bytes);

// Test hook: while a capture is installed, everything that would go to standard output goes to
// `sink` instead. Returns the previous sink (empty function for none).
using Sink = std::function<void(std::string_view)>;
Sink SetCaptureSink(Sink sink);

// Entries made at once, written together: each is the line Write would write, and all of them
// go out in one write when Flush is called or the batch ends, so a run of hundreds of lines
// costs one system call (and the reader of a pipe one read). Only for lines of one moment: what
// is held is written before anything the batch's owner does next.
class Lines {
  public:
    Lines() = default;
    ~Lines() { Flush(); }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    void Add(Level level, std::string_view message);
    template <typename... Args>
    void Info(fmt::format_string<Args...> f, Args&&... args) {
        if (Enabled(Level::Info)) Add(Level::Info, fmt::format(f, std::forward<Args>(args)...));
    }
    void Flush();

  private:
    std::string text_;
};

template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(Level::Info)) Write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(Level::Warn)) Write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(Level::Error)) Write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorlin::log
