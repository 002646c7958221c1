#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <csignal>

#include "vorlin/util/platform/startup.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {

namespace {

// A console shows ANSI sequences (the log's colours, the progress line's redraw) only once asked
// to. Output to a pipe or file is left as it is.
void ConsoleTakesSequences() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace

void PrepareServerProcess() {
    // Sockets raise no signal on a closed peer, and handles have no per-process limit to raise.
    SetConsoleOutputCP(CP_UTF8);
    ConsoleTakesSequences();
}

void PrepareCommandLineProcess() {
    SetConsoleOutputCP(CP_UTF8);
    ConsoleTakesSequences();
}

std::vector<int> InterruptSignals() {
    return {SIGINT, SIGTERM, SIGBREAK};
}

std::string ExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return platform::win32::Narrow(path);
        }
        path.resize(path.size() * 2);  // cut short: a longer buffer
    }
}

std::vector<std::string> CommandLineArguments(int, char**) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    if (argv == nullptr) return args;
    for (int i = 1; i < argc; ++i) args.push_back(platform::win32::Narrow(argv[i]));
    LocalFree(argv);
    return args;
}

}  // namespace vorlin::platform
