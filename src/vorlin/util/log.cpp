#include "vorlin/util/log.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "vorlin/util/files.hpp"

namespace vorlin::log {
namespace {

struct LevelStyle {
    const char* word;
    int colour;
};

LevelStyle StyleOf(Level level) {
    switch (level) {
        case Level::Debug:
            return {"DEBUG", 37};
        case Level::Info:
            return {"INFO", 34};
        case Level::Warn:
            return {"WARN", 33};
        case Level::Error:
            return {"ERROR", 31};
        case Level::Fatal:
            return {"FATAL", 31};
    }
    return {"INFO", 34};
}

// The log's own state; it lives for the whole process.
struct State {
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<int> threshold{static_cast<int>(Level::Info)};
    // Held shared by writes the system keeps whole by itself, exclusively by longer ones and
    // by the capture.
    std::shared_mutex mu;
    Sink capture;  // guarded by mu
    std::atomic<bool> capturing{false};
};

// POSIX's PIPE_BUF, the least of the sizes the system writes whole (terminals and regular files
// keep any single write whole).
constexpr size_t kAtomicWrite = 4096;

State& TheState() {
    static State state;
    return state;
}

// Taken at static initialisation so the elapsed seconds count from process start.
[[maybe_unused]] const State& kStartNow = TheState();

void Emit(State& s, std::string_view bytes) {
    if (bytes.size() <= kAtomicWrite && !s.capturing.load(std::memory_order_acquire)) {
        std::shared_lock lock(s.mu);
        if (!s.capture) {
            // Ignored: the log never fails its caller.
            static_cast<void>(platform::WriteAll(STDOUT_FILENO, bytes, "stdout"));
            return;
        }
    }
    std::unique_lock lock(s.mu);
    if (s.capture) {
        s.capture(bytes);
        return;
    }
    // Ignored: the log never fails its caller.
    static_cast<void>(platform::WriteAll(STDOUT_FILENO, bytes, "stdout"));
}

long long ElapsedSeconds(const State& s) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            s.start)
        .count();
}

}  // namespace

std::string FormatLine(Level level, long long elapsedSeconds, std::string_view message) {
    LevelStyle style = StyleOf(level);
    return fmt::format("\x1b[{}m{:>6}\x1b[0m[{:04d}] {:<25}\n", style.colour, style.word,
                       elapsedSeconds, message);
}

void Init(bool debug) {
    TheState().threshold = static_cast<int>(debug ? Level::Debug : Level::Info);
}

bool Enabled(Level level) {
    return static_cast<int>(level) >= TheState().threshold.load();
}

void Write(Level level, std::string_view message) {
    State& s = TheState();
    if (!Enabled(level)) return;
    Emit(s, FormatLine(level, ElapsedSeconds(s), message));
}

void Lines::Add(Level level, std::string_view message) {
    const State& s = TheState();
    if (!Enabled(level)) return;
    text_ += FormatLine(level, ElapsedSeconds(s), message);
}

void Lines::Flush() {
    if (text_.empty()) return;
    Emit(TheState(), text_);
    text_.clear();
}

void WriteStdout(std::string_view bytes) {
    Emit(TheState(), bytes);
}

void WriteStderr(std::string_view bytes) {
    // Ignored: with standard error gone there is nowhere left to report to.
    static_cast<void>(platform::WriteAll(STDERR_FILENO, bytes, "stderr"));
}

Sink SetCaptureSink(Sink sink) {
    State& s = TheState();
    std::unique_lock lock(s.mu);
    Sink old = std::move(s.capture);
    s.capture = std::move(sink);
    s.capturing.store(static_cast<bool>(s.capture), std::memory_order_release);
    return old;
}

}  // namespace vorlin::log
