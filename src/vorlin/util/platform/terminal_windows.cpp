#include <io.h>
#include <windows.h>

#include "vorlin/util/platform/terminal.hpp"

namespace vorlin::platform {
namespace {

HANDLE ConsoleOf(std::FILE* stream) {
    const intptr_t h = _get_osfhandle(_fileno(stream));
    return h == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

}  // namespace

// By the console's own answer: the C runtime's isatty also says yes for the null device.
bool IsTerminal(std::FILE* stream) {
    DWORD mode = 0;
    return GetConsoleMode(ConsoleOf(stream), &mode) != 0;
}

std::size_t TerminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(ConsoleOf(stream), &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

}  // namespace vorlin::platform
