/*
 * Runs the work directly unless the process is root; then a forked child drops to 65534, runs it
 * and sends the text back through a pipe.
 */
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::testing {

std::string RunUnprivileged(const std::function<std::string()>& work) {
    if (::geteuid() != 0) return work();
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    platform::UniqueFd readEnd(fds[0]);
    platform::UniqueFd writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return {};
    }
    if (pid == 0) {
        readEnd.Reset();
        // Group first: after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const std::string text = work();
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(writeEnd.get(), p, left);
            if (n <= 0) ::_exit(4);
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    // With this end left open, the read below would never see the end of the text.
    writeEnd.Reset();
    std::string text;
    char buffer[4096];
    // Emptied before waitpid, as a child with more text than the pipe holds waits for a reader.
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
}

}  // namespace vorlin::testing
