#pragma once
// Platform seam: whether an output stream is a terminal a person watches (a POSIX terminal, a
// Windows console), and how wide it is.
// terminal_<platform>.cpp implements it; the build picks the one for the target system.

#include <cstddef>
#include <cstdio>

namespace vorlin::platform {

// True when `stream` writes to a terminal (not a file, a pipe or the null device).
bool IsTerminal(std::FILE* stream);

// The width of the terminal `stream` writes to, in columns; 0 when it is none or does not say.
std::size_t TerminalColumns(std::FILE* stream);

}  // namespace vorlin::platform
