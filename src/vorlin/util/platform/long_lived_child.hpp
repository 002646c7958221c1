#pragma once
// Platform seam: a child that runs beside this process until it is stopped (the server the
// command line starts for itself), its output read line by line as it comes. Unlike the tools of
// process.hpp, which run to their end and whose output is collected whole, this one is asked
// whether it still runs, and is stopped: first asked to end, then ended with everything it
// started. Either way it never outlives this process: on Linux a parent-death signal (SIGTERM,
// so it may end cleanly) when the thread that started it ends, on Windows a job object that ends
// it and its children when this process ends, however it ends.
// long_lived_child_<platform>.cpp implements it; the build picks the one for the target system.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorlin/util/error.hpp"

namespace vorlin::platform {

// What to start: `executable` with `args` (each handed over as exactly one argument after the
// executable itself) and exactly the variables of `environment` ("NAME=value" each, UTF-8), with
// an empty standard input.
struct LongLivedChildSpec {
    std::string executable;
    std::vector<std::string> args;
    std::vector<std::string> environment;
};

class LongLivedChild {
  public:
    // Gets each line the child writes to its standard output or standard error (one pipe for
    // both, so their order is kept), without its line break; at the end of the output, what
    // follows the last line break. Called on a reader thread of the child's own, one line at a
    // time.
    using LineSink = std::function<void(std::string_view line)>;
    // Called on the same thread after each run of lines read at once has gone to the line sink
    // (and at the end of the output): a sink that keeps lines may write them out together here.
    using RunSink = std::function<void()>;

    // Starts the child in a process group of its own (a terminal's Ctrl-C reaches this process
    // only). Error: "<executable>: <system message>" when it cannot start.
    static Result<std::unique_ptr<LongLivedChild>> Start(const LongLivedChildSpec& spec,
                                                         LineSink onLine, RunSink onRun = {});

    ~LongLivedChild();  // Stop(kStopGrace), then the reader thread ends
    LongLivedChild(const LongLivedChild&) = delete;
    LongLivedChild& operator=(const LongLivedChild&) = delete;

    long Pid() const { return pid_; }

    // Its exit status once it has ended (128 + the signal's number when a signal ended it),
    // without waiting; nothing while it runs.
    std::optional<int> Exited();

    // Returns once every line the child ended before this call has gone to the sink (and the
    // sink has returned), or its output has ended. Something the child wrote before it did
    // something else (a log line before an event on another channel) is then seen in order.
    void CatchUp();

    // Asks the child to end as Stop does first, and returns at once: the caller does something
    // else while the child ends, and calls Stop after. Nothing once it has ended.
    void AskToStop();

    // Asks the child to end (POSIX: SIGTERM to its group; Windows: Ctrl-Break to its group),
    // waits up to `grace` for it, then ends it and everything it started (its group, its job)
    // and waits for its end. Idempotent; returns its exit status as Exited() gives it.
    int Stop(std::chrono::milliseconds grace);

    static constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(5);

  private:
    struct System;  // the system's handles; defined by each side
    LongLivedChild(long pid, std::unique_ptr<System> system, LineSink onLine, RunSink onRun);
    void ReadLines();                      // the reader thread
    bool OutputQuiet();                    // nothing unread and no end to read; with mu_ held
    void Deliver(std::string_view bytes);  // the reader's: lines to the sink
    void EndOutput();                      // the reader's: the rest, and no more

    long pid_;
    std::unique_ptr<System> system_;
    LineSink onLine_;
    RunSink onRun_;
    std::string partial_;  // the reader's: a line not ended yet

    std::mutex mu_;
    std::condition_variable changed_;
    bool reading_ = false;  // the reader has taken bytes it has not delivered yet
    bool outputEnded_ = false;
    std::optional<int> exitStatus_;
    std::thread reader_;
};

}  // namespace vorlin::platform
