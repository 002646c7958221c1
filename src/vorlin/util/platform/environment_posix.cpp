#include <cstdlib>

#include "vorlin/util/platform/environment.hpp"

extern char** environ;

namespace vorlin::platform {

std::string Getenv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::vector<std::string> Environment() {
    std::vector<std::string> all;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
    return all;
}

}  // namespace vorlin::platform
