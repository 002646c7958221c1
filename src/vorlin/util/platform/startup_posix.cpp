/*
 * Sets up signals and the descriptor limit, and reports stop signals, executable path and
 * arguments.
 */
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <system_error>

#include "vorlin/util/platform/startup.hpp"

namespace vorlin::platform {

void PrepareServerProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    // Nothing to raise once the soft limit has reached the hard one.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void PrepareCommandLineProcess() {
    std::signal(SIGPIPE, SIG_IGN);
}

std::vector<int> InterruptSignals() {
    return {SIGINT, SIGTERM, SIGHUP};
}

std::string ExecutablePath() {
    std::error_code ec;
    // On failure the path, and so the string, is empty.
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    // With argc 3 this copies argv[1] and argv[2].
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace vorlin::platform
