#pragma once
// Where the tests that run the real optimisers find them.

#include <string>

namespace vorlin::testing {

// The tool folder: $VORLIN_TOOLS_DIR when set, else build/tools of the source tree (what
// scripts/build assembles).
std::string RealToolDir();

}  // namespace vorlin::testing
