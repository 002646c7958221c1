#pragma once
// The commands. A Session holds what a command leaves behind for the end of the process:
// the server it started (or joined), and the state of a compression in progress, so that an
// interruption can say how far it got and end that server.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/api.hpp"
#include "cli/child_server.hpp"
#include "cli/command_line.hpp"
#include "cli/link.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"

namespace vorlin::cli {

struct Session {
    Invocation invocation;
    std::string workingDir;  // absolute
    std::string selfExe;     // this executable, to find vorlin-server beside it
    OutputMode mode = OutputMode::Plain;

    std::unique_ptr<ChildServer> child;  // the server we started, if any
    long joinedPid = 0;                  // the server of another run we use, if any
    std::string cacheDir;                // of either
    std::unique_ptr<ServerLink> link;
    std::unique_ptr<CompressReporter> reporter;
    std::optional<CompressionRun> run;  // set once compressions are queued
    bool begun = false;                 // results are being printed
    std::vector<std::string> watches;   // the watches this run started (IDs)
    int moves = 0;                      // times we went on with another server
    Error failure;                      // why the command failed, said once it is over
};

// Runs the session's command; prints its results and, on failure, the sentence saying why
// (prefixed "vorlin: " on standard error). Returns the exit status.
boost::asio::awaitable<int> RunCommand(Session& session);

// After a signal: says how far the command got and ends our own server. Returns nothing; the
// caller exits with 128 + the signal's number.
void Interrupt(Session& session);

}  // namespace vorlin::cli
