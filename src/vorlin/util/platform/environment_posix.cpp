#include <cstdlib>

#include "vorlin/util/platform/environment.hpp"

namespace vorlin::platform {

std::string Getenv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace vorlin::platform
