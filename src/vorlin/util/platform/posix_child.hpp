#pragma once
// POSIX only: what both child seams share (process.hpp's tools and long_lived_child.hpp's
// server): starting a child whose every step before exec the parent planned, and decoding how it
// ended.
#ifndef _WIN32

#include <sys/types.h>

#include <string>

#include "vorlin/util/platform/process.hpp"

namespace vorlin::platform::posix {

// What the child does between vfork and exec, all prepared by the parent: the child runs on the
// parent's memory until it execs, so it only makes system calls (no allocation, no locks).
struct ChildPlan {
    const char* executable;
    char* const* argv;
    char* const* envp;
    int in, out, err;     // become the child's 0, 1 and 2
    const char* workDir;  // nullptr: the parent's
    pid_t parent;         // the caller, which must still be alive when the child execs
    int report;           // close-on-exec: the errno of what failed, written by the child
    // Linux: the signal the child gets when the thread that started it ends (0: none).
    int deathSignal = 0;
    // The child leads a process group of its own, so that one signal reaches it and everything
    // it starts, and a terminal's Ctrl-C does not.
    bool ownGroup = false;
};

// Starts the child with vfork: unlike posix_spawn, it lets the child set its parent-death signal
// before exec, and unlike fork it copies nothing of a large server. The calling thread is
// suspended until the child has exec'd or given up (then it wrote its errno to plan.report). The
// child's signals are back to their defaults and unblocked. Returns its ID, or -1 with errno set.
pid_t StartChild(const ChildPlan& plan);

// After StartChild and once the parent has closed its copy of plan.report's write end: 0 when the
// child exec'd, else the errno it gave up with (the child is then reaped here). `reportRead` is
// the read end of the report pipe.
int ExecOutcome(pid_t pid, int reportRead);

// How a child ended, from waitpid's status.
ExitStatus DecodeWaitStatus(int status);

// The system's message for the errno value `errnum`.
std::string ErrnoText(int errnum);

}  // namespace vorlin::platform::posix

#endif
