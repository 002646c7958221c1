#pragma once
// Windows only: UTF-8 texts to and from the UTF-16 of the wide (W) interfaces, which every path
// goes through (the narrow ones use the ANSI code page), and errors from GetLastError codes.
#ifdef _WIN32

#include <string>
#include <string_view>

#include "vorlin/util/error.hpp"

namespace vorlin::util::win32 {

// UTF-16 of the UTF-8 text `s`; ill-formed sequences become U+FFFD.
std::wstring Widen(std::string_view s);
// UTF-8 of the UTF-16 text `s`; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view s);

// The system's description of the Windows error `code`, without the final period and line break.
std::string SystemMessage(unsigned long code);

// The errno value closest to the Windows error `code` (EIO when none is close).
int ErrnoOf(unsigned long code);

// An error whose text reads "<op> <path>: <system message>" for the Windows error `code`.
Error SystemError(std::string_view op, std::string_view path, unsigned long code);

}  // namespace vorlin::util::win32

#endif
