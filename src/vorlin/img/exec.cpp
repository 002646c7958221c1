/*
 * Runs external command line tools by name and turns their exit state and captured output into
 * results. Both execute calls build a full path from the tool folder, or from the working
 * directory if none is set, and share one helper that reports a signal or non-zero exit as an
 * error. They differ in how they treat stderr: one hands it back as notes, the other takes any
 * text there as failure. Logging is left to these two calls.
 */
#include "vorlin/img/exec.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/path.hpp"
#include "vorlin/util/platform/process.hpp"
#include "vorlin/util/platform/system.hpp"

namespace vorlin::img {
namespace {

// Empty when the working directory cannot be told.
std::string CurrentDirectory() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : platform::PathText(cwd);
}

}  // namespace

// Joins by text only: in /work, in.png becomes /work/in.png, and dot segments stay as they are. An
// empty or absolute path comes back unchanged, as does a relative one when the working directory
// is unknown.
std::string AbsoluteFromWorkingDirectory(const std::string& path) {
    if (path.empty() || util::path::native::IsAbsolute(path)) return path;
    std::string cwd = CurrentDirectory();
    if (cwd.empty()) return path;
    // A root directory already ends in a separator and must not get a second one.
    if (!util::path::native::IsSeparator(cwd.back())) cwd += util::path::native::kSeparator;
    return cwd + path;
}

std::string ToolRunner::ToolPath(std::string_view name) const {
    std::string file(name);
    file += platform::kExecutableSuffix;
    const std::string dir = dir_.empty() ? CurrentDirectory() : AbsoluteFromWorkingDirectory(dir_);
    return util::path::native::Join({dir, file});
}

namespace {

// Runs the tool; the error is a run failure (could not start, killed, non-zero exit), unlogged.
Result<platform::ChildOutput> Run(const std::string& cmdPath, const std::vector<std::string>& args,
                                  const std::string& toolDir) {
    // If this call itself fails, its error is kept and the exit status is not consulted.
    auto [child, runErr] = platform::RunAndCapture(cmdPath, args, toolDir);
    if (!runErr) {
        if (child.status.signaled)
            runErr = Error::New(ErrorKind::kTool, "signal: " + child.status.signal);
        else if (child.status.code != 0)
            runErr = Error::New(ErrorKind::kTool, fmt::format("exit status {}", child.status.code));
    }
    return {std::move(child), runErr};
}

// The last line that holds anything: where a tool says why it gave up.
std::string_view LastLine(std::string_view text) {
    // Trailing line breaks are dropped first, so that "warn\nbad input\n\n" gives "bad input" and
    // not an empty line.
    const size_t end = text.find_last_not_of("\r\n");
    if (end == std::string_view::npos) return {};
    text = text.substr(0, end + 1);
    const size_t start = text.find_last_of("\r\n");
    return start == std::string_view::npos ? text : text.substr(start + 1);
}

}  // namespace

// Both streams are returned even when the run fails, so a caller can still read what the tool
// printed.
Result<ToolOutput> ToolRunner::ExecuteWithNotes(std::string_view name,
                                                const std::vector<std::string>& args) const {
    const std::string cmdPath = ToolPath(name);
    auto [child, runErr] = Run(cmdPath, args, dir_);
    if (runErr) {
        // The logged and returned text then reads, for instance, "exit status 2: bad input".
        if (const std::string_view last = LastLine(child.err); !last.empty())
            runErr = runErr.WithText(runErr.Text() + ": " + std::string(last));
        log::Error("[cmd] {}:  {}", cmdPath, runErr.Text());
    }
    return {{std::move(child.out), std::move(child.err)}, runErr};
}

// The strict variant: a zero exit is not enough, stderr must be empty too. After a failed run the
// value is empty.
Result<std::string> ToolRunner::Execute(std::string_view name,
                                        const std::vector<std::string>& args) const {
    const std::string cmdPath = ToolPath(name);
    auto [child, runErr] = Run(cmdPath, args, dir_);
    if (runErr) {
        log::Error("[cmd] {}:  {}", cmdPath, runErr.Text());
        return {{}, runErr};
    }
    if (!child.err.empty()) {
        log::Error("[cmd] Err {} : {}", cmdPath, child.err);
        Error e = Error::New(ErrorKind::kTool, child.err);
        // The value here is the stderr text, not stdout. The error is built first because the move
        // empties child.err.
        return {std::move(child.err), e};
    }
    return {std::move(child.out), {}};
}

}  // namespace vorlin::img
