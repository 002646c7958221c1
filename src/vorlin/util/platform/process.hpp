#pragma once
// Platform seam: starting a child process, capturing its output and reading how it ended.
// process_<platform>.cpp implements it; the build picks the one for the target system.

#include <string>
#include <vector>

#include "vorlin/util/error.hpp"

namespace vorlin::platform {

// How a child ended: it exited with `code`, or (where the system has signals) a signal ended it.
struct ExitStatus {
    int code = 0;
    bool signaled = false;
    // The signal's description in lower case ("killed", "segmentation fault"), or its number
    // when the system has no description; empty when the child exited.
    std::string signal;
};

// Everything a child wrote and how it ended.
struct ChildOutput {
    std::string out;
    std::string err;
    ExitStatus status;
};

// Starts `executable` with `args` (each handed over as exactly one argument; the first argument
// the child sees is `executable` itself) in the folder `workDir` (the current folder when empty),
// with an empty standard input, this process's environment and the default handling of every
// signal. Reads the child's standard output and standard error in full, both at once, so a child
// that fills one while nobody reads the other never blocks, and waits for it to end.
//
// A child that starts is reported with its output whatever its exit status. Errors: the child
// could not start (a missing executable or folder, too many processes): "<executable>: <system
// message>", e.g. "/t/pngquant: No such file or directory"; reading its output failed: "read:
// <system message>"; waiting for it failed: "wait: <system message>".
// No child and no descriptor or handle outlives a call, whatever path leaves it; any number of
// calls may run at once. Nor does a child outlive the server: on Linux it gets SIGKILL when the
// calling thread (which waits for it) ends, so also when the process is killed; on Windows every
// child is in a job that ends with the process.
Result<ChildOutput> RunAndCapture(const std::string& executable,
                                  const std::vector<std::string>& args, const std::string& workDir);

// This process's ID.
long ProcessId();

// True only when no process with the ID `pid` exists (one that may not be looked at counts as
// alive).
bool ProcessIsGone(long pid);

}  // namespace vorlin::platform
