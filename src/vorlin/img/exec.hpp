#pragma once
// Runs one external tool from the tool directory and turns its outcome into bytes and an error.
//
// The tool runs with the tool directory as its working directory, an empty standard input and the
// server's environment; its standard output and standard error are each captured in full. Three
// outcomes:
//   - success: exit code 0 and nothing on standard error -> the standard-output bytes, no error;
//   - run failure: it could not start, was killed, or exited non-zero -> no bytes and the runner's
//     error ("exit status N", "signal: killed", "<path>: No such file or directory", ...);
//   - standard-error failure: exit code 0 but standard error holds bytes -> those bytes, and an
//     error whose text is exactly those bytes.
// Each failure writes one error line to the console log. A runner holds only its tool directory,
// given when it is made; any number of calls, of the same tool too, may run at once.
// ExecuteWithNotes is the variant for tools whose standard error is no verdict.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlin/util/error.hpp"

namespace vorlin::img {

// `path` anchored at the working directory when it is relative; absolute and empty paths come back
// unchanged. Nothing else about the text changes (no cleaning). Tools run in the tool directory,
// so every relative path handed to one goes through here.
std::string AbsoluteFromWorkingDirectory(const std::string& path);

// What a tool judged by its exit status left on its two streams.
struct ToolOutput {
    std::string out;    // standard output
    std::string notes;  // standard error: remarks and warnings, no verdict
};

// The tools of one tool directory, which the runner is made with (the server's comes from its
// settings); copies are cheap and independent.
class ToolRunner {
  public:
    // `toolDir`: the folder of the tools and their working directory; empty means the working
    // directory itself.
    explicit ToolRunner(std::string toolDir) : dir_(std::move(toolDir)) {}

    const std::string& Dir() const { return dir_; }

    // The executable of tool `name`: the tool directory joined with the tool name (plus ".exe"
    // on Windows), made absolute against the working directory when the tool directory is
    // relative (the child changes into the tool directory before it starts the executable).
    std::string ToolPath(std::string_view name) const;

    // Runs tool `name` with `args`, each handed over as exactly one argument, and waits for it.
    Result<std::string> Execute(std::string_view name, const std::vector<std::string>& args) const;

    // Runs tool `name` like Execute, except that standard error decides nothing: for tools whose
    // outcome the caller judges by the exit status and the file they leave (avifenc and cjxl,
    // which pass on the warnings of the libraries that read their input). Exit code 0 is success,
    // with both streams. A run failure is logged as Execute logs it; its error's text is
    // Execute's ("exit status 1"), followed by the last line of standard error when there is one
    // ("exit status 1: Cannot read input file"), and both streams still come back. The caller
    // shows the notes.
    Result<ToolOutput> ExecuteWithNotes(std::string_view name,
                                        const std::vector<std::string>& args) const;

  private:
    std::string dir_;
};

}  // namespace vorlin::img
