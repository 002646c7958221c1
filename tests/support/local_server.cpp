/*
 * Starts the server binary on a free port for a test and sends it single requests, each through
 * Request and so on a connection of its own.
 */
#include "support/local_server.hpp"

#include <gtest/gtest.h>

namespace vorlin::testing {

LocalServer::LocalServer(const std::string& binary, const std::string& tools,
                         const std::string& cache)
    : port(PickFreePort()) {
    // std::nullopt removes a variable from the child's environment, so settings in the developer's
    // shell cannot change the result.
    process = std::make_unique<ServerProcess>(
        binary,
        std::vector<std::string>{"-port", std::to_string(port), "-binDir", tools, "-cacheDir",
                                 cache},
        EnvChanges{{"vorlin_debug", std::nullopt},
                   {"vorlin_host", std::nullopt},
                   {"vorlin_token", std::nullopt},
                   {"vorlin_allowed_origins", std::nullopt}});
    // EXPECT does not stop the constructor: the failure is recorded with the server's stderr and
    // the test goes on.
    EXPECT_TRUE(process->WaitListening(port)) << process->Stderr();
}

std::optional<HttpReply> LocalServer::Post(std::string_view path, std::string_view body) const {
    return Request(port, "POST", path, {{"Content-Type", "application/json"}}, body);
}

std::optional<HttpReply> LocalServer::Get(std::string_view path) const {
    return Request(port, "GET", path);
}

}  // namespace vorlin::testing
