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

// The command-line arguments after the program's name, in UTF-8 (on Windows read from the wide
// command line: the narrow one has only the ANSI code page's characters).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace vorlin::platform
