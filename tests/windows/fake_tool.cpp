// A small Windows program standing in for an optimiser in the tests of the process runner:
//   fake_tool echo ARGS...     each argument on standard output as "[arg]\n" (UTF-8)
//   fake_tool stderr TEXT      TEXT on standard error, exit code 0
//   fake_tool exit N           "out" and "err" on the two outputs, exit code N
//   fake_tool big N            N bytes on each output, both at once
//   fake_tool cwd              the working folder on standard output
//   fake_tool linger FILE      "one" on standard output, "two" on standard error, then
//                              FILE created, "$ONLY" and then runs until it is ended
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string Utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

void Write(DWORD which, const std::string& bytes) {
    HANDLE h = GetStdHandle(which);
    size_t at = 0;
    while (at < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &n, nullptr))
            return;
        at += n;
    }
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::string mode = argc > 1 ? Utf8(argv[1]) : "";
    if (mode == "echo") {
        std::string out;
        for (int i = 2; i < argc; ++i) out += "[" + Utf8(argv[i]) + "]\n";
        Write(STD_OUTPUT_HANDLE, out);
        return 0;
    }
    if (mode == "stderr" && argc > 2) {
        Write(STD_ERROR_HANDLE, Utf8(argv[2]));
        return 0;
    }
    if (mode == "exit" && argc > 2) {
        Write(STD_OUTPUT_HANDLE, "out");
        Write(STD_ERROR_HANDLE, "err");
        return std::atoi(Utf8(argv[2]).c_str());
    }
    if (mode == "big" && argc > 2) {
        const std::string block(static_cast<size_t>(std::atol(Utf8(argv[2]).c_str())), 'x');
        std::thread err([&] { Write(STD_ERROR_HANDLE, block); });
        Write(STD_OUTPUT_HANDLE, block);
        err.join();
        return 0;
    }
    if (mode == "cwd") {
        wchar_t buffer[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, buffer);
        Write(STD_OUTPUT_HANDLE, Utf8(buffer));
        return 0;
    }
    if (mode == "linger" && argc > 2) {
        Write(STD_OUTPUT_HANDLE, "one\r\n");
        Write(STD_ERROR_HANDLE, "two\n");
        CloseHandle(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        wchar_t only[64] = L"";
        GetEnvironmentVariableW(L"ONLY", only, 64);
        Write(STD_OUTPUT_HANDLE, Utf8(only) + "\n");
        Sleep(INFINITE);
        return 0;
    }
    Write(STD_ERROR_HANDLE, "fake_tool: unknown mode\n");
    return 2;
}
