#pragma once
// Tools stood in for by small shell scripts, in a folder of their own, with a record of the calls
// they received.
//
// Two kinds of script: Add and AddRecording write the body as given (the tool's arguments are
// "$@"); Set writes a stand-in for one of the optimisers, which finds its input (IN) and output
// (OUT; empty for cjpeg-mod, which writes to standard output) in that tool's own argument list,
// then runs its action, a shell snippet in which `put` writes its standard input to the output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "vorlin/img/exec.hpp"

namespace vorlin::testing {

// Actions for Set.
inline constexpr std::string_view kShrink = "head -c 40 \"$IN\" | put";
inline constexpr std::string_view kGrow = "{ cat \"$IN\"; printf grown; } | put";
inline constexpr std::string_view kSameSize = "cat \"$IN\" | put";
inline constexpr std::string_view kKeep = "exit 0";
inline constexpr std::string_view kPartialThenFail = "printf partial > \"$OUT\"; exit 3";
// Writes half of its output and dies of a signal, as a killed or crashed tool would.
inline constexpr std::string_view kDieHalfWay = "head -c 20 \"$IN\" > \"$OUT\"; kill -KILL $$";

class FakeTools {
  public:
    // A fresh, empty folder.
    FakeTools();
    // The folder `dir`, made when missing.
    explicit FakeTools(std::string dir);
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    const std::string& Dir() const { return dir_; }
    const std::string& Path() const { return dir_; }
    // Runs the tools of this folder.
    const img::ToolRunner& Runner() const { return runner_; }

    // An executable "#!/bin/sh" script `name` running `body`.
    void Add(std::string_view name, std::string_view body);
    // Like Add, but the script first appends its name and arguments to the call record.
    void AddRecording(std::string_view name, std::string_view body);
    // The optimiser `tool` stood in for: records the call, then runs `action` (see above).
    void Set(std::string_view tool, std::string_view action);

    // Every recorded call, oldest first: the tool name followed by its arguments.
    std::vector<std::vector<std::string>> Calls() const;
    // The same calls, each as one line: the name and the arguments joined by spaces.
    std::vector<std::string> CallLines() const;
    void ClearCalls() const;

  private:
    std::optional<TempDir> own_;
    std::string dir_;
    img::ToolRunner runner_{dir_};
};

}  // namespace vorlin::testing
