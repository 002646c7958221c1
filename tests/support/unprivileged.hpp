#pragma once
// Permission failures cannot be caused as root, who reads and writes everything. This runs a
// piece of a test as an unprivileged user instead.

#include <functional>
#include <string>

namespace vorlin::testing {

// Runs `work` and returns what it returns. As root, `work` runs in a child process whose user
// and group are 65534 (nobody), and its text comes back through a pipe; files it must reach
// need permissions for others. Any failure of the child is reported as a test failure.
std::string RunUnprivileged(const std::function<std::string()>& work);

}  // namespace vorlin::testing
