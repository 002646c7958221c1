#pragma once
// Platform seam: which of the two path flavours (util/path.hpp) is the target system's own.
// Included at the end of util/path.hpp; nothing else includes it.

namespace vorlin::util::path {

#ifdef _WIN32
namespace native = windows;
#else
namespace native = posix;
#endif

}  // namespace vorlin::util::path
