#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "vorlin/util/platform/startup.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {

void PrepareServerProcess() {
    // Sockets raise no signal on a closed peer, and handles have no per-process limit to raise.
    SetConsoleOutputCP(CP_UTF8);
    // The log's lines carry ANSI colour sequences; a Windows console shows them as colours only
    // once asked to. Output to a pipe or file is left as it is.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

std::vector<std::string> CommandLineArguments(int, char**) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    if (argv == nullptr) return args;
    for (int i = 1; i < argc; ++i) args.push_back(util::win32::Narrow(argv[i]));
    LocalFree(argv);
    return args;
}

}  // namespace vorlin::platform
