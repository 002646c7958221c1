/*
 * Asks the system about the descriptor behind the stream: isatty tells whether it is a terminal,
 * TIOCGWINSZ how wide.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "vorlin/util/platform/terminal.hpp"

namespace vorlin::platform {

bool IsTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

std::size_t TerminalColumns(std::FILE* stream) {
    winsize ws{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0) return ws.ws_col;
    return 0;
}

}  // namespace vorlin::platform
