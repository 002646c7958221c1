#pragma once
// Platform seam: the fixed facts of the target system that portable code needs when it is
// compiled. The one place outside the <seam>_<platform>.cpp pairs that asks which system it is.

#include <fcntl.h>

#include <string_view>

namespace vorlin::platform {

#ifdef _WIN32
// Executables carry a suffix that their names on the command line leave out.
inline constexpr std::string_view kExecutableSuffix = ".exe";
// A bit no C runtime flag uses: platform::OpenFd refuses a reparse point with it.
inline constexpr int kOpenNoFollow = 0x1000000;
// The system's own handle of an open file.
using NativeFile = void*;
// Executables choose between a function's versions at load time (ifunc): not on Windows.
#define VORLIN_LOAD_TIME_DISPATCH 0
#else
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr int kOpenNoFollow = O_NOFOLLOW;
using NativeFile = int;
#define VORLIN_LOAD_TIME_DISPATCH 1
#endif

}  // namespace vorlin::platform
