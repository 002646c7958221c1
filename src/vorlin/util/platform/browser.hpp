#pragma once
// Platform seam: showing a web address in the user's browser (the command line's page).
// browser_<platform>.cpp implements it; the build picks the one for the target system.

#include <string>

#include "vorlin/util/error.hpp"

namespace vorlin::platform {

// Hands `url` to the user's browser and returns once the browser (or the system's opener) has
// started, not when the page shows. The URL is one argument exactly as given, never read by a
// shell. POSIX: the program $BROWSER names (one program, found on PATH when it has no "/"), else
// xdg-open, started on its own (its own process group, no terminal input, its output discarded,
// not ended with this process) and reaped when it ends. Windows: ShellExecuteW, which opens the
// user's default browser ($BROWSER plays no part). Error "<program>: <system message>" when it
// cannot start.
Error OpenInBrowser(const std::string& url);

}  // namespace vorlin::platform
