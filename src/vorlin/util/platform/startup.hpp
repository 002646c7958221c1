#pragma once
// Platform seam: what the server's process needs from the system before it serves.
// startup_<platform>.cpp implements it; the build picks the one for the target system.

#include <string>
#include <vector>

namespace vorlin::platform {

// A peer that goes away must not end the process (POSIX: SIGPIPE is ignored, writes report EPIPE
// instead), and every connection and event-channel client holds a descriptor (POSIX: the limit
// on open descriptors is raised to the most the system allows). On Windows the console shows the
// log's UTF-8 as such, and its colours.
void PrepareServerProcess();

// The command line's process: a server that goes away must show as a failed write, not end it
// (POSIX: SIGPIPE is ignored); on Windows the console shows its UTF-8 as such.
void PrepareCommandLineProcess();

// The signals that ask an interactive program to stop (Ctrl-C and its kin: POSIX SIGINT, SIGTERM
// and SIGHUP; Windows SIGINT, SIGTERM and SIGBREAK), as numbers a C++ signal handler (or Asio's
// signal_set) takes. The exit status after one is 128 + its number.
std::vector<int> InterruptSignals();

// The full path of this process's executable file; empty when the system does not say.
std::string ExecutablePath();

// The command-line arguments after the program's name, in UTF-8 (on Windows read from the wide
// command line: the narrow one has only the ANSI code page's characters).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace vorlin::platform
