#pragma once
// Platform seam: reading the process's environment, and the user's home folder.
// environment_<platform>.cpp implements it; the build picks the one for the target system.

#include <string>
#include <vector>

namespace vorlin::platform {

// The value of the environment variable `name` as UTF-8 (as the bytes stand on POSIX); empty when
// it is unset. An empty value and an unset variable are not told apart.
std::string Getenv(const char* name);

// Every variable of the environment as "NAME=value", UTF-8, in the system's order.
std::vector<std::string> Environment();

// The user's home folder, UTF-8: POSIX $HOME when it is an absolute path, else the password
// database's; Windows %USERPROFILE%. The root folder when none is known.
std::string HomeFolder();

}  // namespace vorlin::platform
