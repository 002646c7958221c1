/*
 * Copies environment variables into strings the caller owns, and finds the home folder from HOME,
 * then the password database, then "/".
 */
#include <pwd.h>
#include <unistd.h>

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
    // The list ends at a null pointer, and environ itself can be null, as after clearenv.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
    return all;
}

std::string HomeFolder() {
    if (std::string home = Getenv("HOME"); !home.empty() && home.front() == '/') return home;
    // getpwuid_r: the shared getpwuid buffer is no place for a server with threads.
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // A user without an entry still gives 0, with found left null. pw_dir points into buffer, so
    // it is copied into the result before buffer goes away.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

}  // namespace vorlin::platform
