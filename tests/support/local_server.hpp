#pragma once
// A black-box test's server: the real binary on a free port, checked to be listening.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/server_process.hpp"

namespace vorlin::testing {

// The server binary on a free loopback port with the tool folder `tools` and the cache `cache`,
// in an environment without the variables that change where it listens, whom it answers and
// what it logs; it is listening when the constructor returns (a failure is a test failure).
struct LocalServer {
    LocalServer(const std::string& binary, const std::string& tools, const std::string& cache);
    // One request on a fresh connection; nothing when no answer came within 10 s.
    std::optional<HttpReply> Post(std::string_view path, std::string_view body) const;
    std::optional<HttpReply> Get(std::string_view path) const;

    int port = 0;
    std::unique_ptr<ServerProcess> process;
};

}  // namespace vorlin::testing
