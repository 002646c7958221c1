/*
 * Resolves the folder of the real optimisers; an empty VORLIN_TOOLS_DIR counts as unset.
 */
#include "support/real_tools.hpp"

#include <cstdlib>

namespace vorlin::testing {

std::string RealToolDir() {
    if (const char* env = std::getenv("VORLIN_TOOLS_DIR"); env && *env) return env;
    return std::string(VORLIN_SOURCE_DIR) + "/build/tools";
}

}  // namespace vorlin::testing
