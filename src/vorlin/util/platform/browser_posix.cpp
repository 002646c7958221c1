#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

#include "vorlin/util/platform/browser.hpp"
#include "vorlin/util/platform/environment.hpp"
#include "vorlin/util/platform/posix_child.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

extern char** environ;

namespace vorlin::platform {
namespace {

// What opens an address with the desktop's own choice of browser.
constexpr std::string_view kOpener = "xdg-open";

// `program` as exec finds it: itself when it names a path, else the first executable of that name
// in a folder of PATH; empty when there is none.
std::string Locate(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    std::string_view folders = Getenv("PATH");
    while (true) {
        const size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        std::string candidate(folder.empty() ? std::string_view(".") : folder);
        candidate += '/';
        candidate += program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        folders.remove_prefix(colon + 1);
    }
}

}  // namespace

Error OpenInBrowser(const std::string& url) {
    const std::string chosen = Getenv("BROWSER");
    const std::string program = chosen.empty() ? std::string(kOpener) : chosen;
    auto fail = [&](int e) {
        return Error::New(KindOfErrno(e), program + ": " + posix::ErrnoText(e));
    };
    const std::string executable = Locate(program);
    if (executable.empty()) return fail(ENOENT);

    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.valid()) return fail(errno);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd reportRead(fds[0]), reportWrite(fds[1]);

    std::string arg0 = program, arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    posix::ChildPlan plan{executable.c_str(), argv,    environ,    devNull.get(),    devNull.get(),
                          devNull.get(),      nullptr, ::getpid(), reportWrite.get()};
    // Its own group: a Ctrl-C at the terminal ends this process, not the browser.
    plan.ownGroup = true;
    const pid_t pid = posix::StartChild(plan);
    if (pid < 0) return fail(errno);
    reportWrite.Reset();
    if (const int childErr = posix::ExecOutcome(pid, reportRead.get())) return fail(childErr);
    // Reaped whenever it ends; a browser may run longer than this process, which is fine.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace vorlin::platform
