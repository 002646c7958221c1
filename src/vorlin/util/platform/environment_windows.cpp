#include <windows.h>

#include <cwchar>
#include <string>

#include "vorlin/util/platform/environment.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {

// Through the wide interface: the narrow environment is in the ANSI code page, not UTF-8.
std::string Getenv(const char* name) {
    const std::wstring wideName = platform::win32::Widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                                static_cast<DWORD>(value.size()));
        if (n == 0) return {};  // unset, or set to the empty text
        if (n < value.size()) {
            value.resize(n);
            return platform::win32::Narrow(value);
        }
        value.resize(n);  // too small: n counts the terminator; the variable may grow meanwhile
    }
}

std::vector<std::string> Environment() {
    std::vector<std::string> all;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return all;
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
        // The hidden per-drive folders ("=C:=C:\\x") are no variables.
        if (*e != L'=') all.push_back(platform::win32::Narrow(e));
    }
    FreeEnvironmentStringsW(block);
    return all;
}

std::string HomeFolder() {
    if (std::string profile = Getenv("USERPROFILE"); !profile.empty()) return profile;
    return "\\";
}

}  // namespace vorlin::platform
