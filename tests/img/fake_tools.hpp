#pragma once
// Fixtures for tests that run tools: a temporary tool directory and a runner of its tools, small
// shell scripts standing in for tools, a record of the calls they received, and a console-log
// capture.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "vorlin/img/exec.hpp"

namespace vorlin::testing {

class FakeToolDir {
  public:
    FakeToolDir() = default;  // a fresh, empty folder
    FakeToolDir(const FakeToolDir&) = delete;
    FakeToolDir& operator=(const FakeToolDir&) = delete;

    std::string Path() const { return dir_.path().string(); }
    // Runs the tools of this folder.
    const img::ToolRunner& Runner() const { return runner_; }
    // An executable "#!/bin/sh" script `name` running `body`.
    void Add(std::string_view name, std::string_view body);
    // Like Add, but the script first appends its name and arguments to the call record.
    void AddRecording(std::string_view name, std::string_view body);
    // Every recorded call in order: the tool name followed by its arguments.
    std::vector<std::vector<std::string>> Calls() const;

  private:
    TempDir dir_;
    img::ToolRunner runner_{Path()};
};

// Collects everything the console log writes while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const;
    // Number of lines holding `needle`.
    int CountLines(std::string_view needle) const;

  private:
    mutable std::mutex mu_;
    std::string text_;
};

}  // namespace vorlin::testing
