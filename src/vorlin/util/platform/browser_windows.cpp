#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "vorlin/util/platform/browser.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::platform {

Error OpenInBrowser(const std::string& url) {
    const std::wstring wide = platform::win32::Widen(url);
    // ShellExecuteW hands the address to the protocol's handler, the default browser, as it is.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return {};
    // Values up to 32 are the old error codes; GetLastError has the current one.
    return platform::win32::SystemError("open", "the browser", GetLastError());
}

}  // namespace vorlin::platform
