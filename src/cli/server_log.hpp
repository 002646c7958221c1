#pragma once
// Why the server failed an image, read from the log of a server vorlin started. The event channel
// names only a code (COMPRESS_FAILED); the server's log line before that event holds the reason:
//
//   ... [task] compress !!! <image path> <error text>
//
// The log is read as it grows, from where the last look stopped, and only those lines are kept.

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorlin::cli {

class FailureCauses {
  public:
    explicit FailureCauses(std::string logPath) : path_(std::move(logPath)) {}

    // The error text of the last failure logged for `imagePath` (its first line, trimmed); empty
    // when the log holds none (or cannot be read).
    std::string For(std::string_view imagePath);

  private:
    void ReadNewLines();

    std::string path_;
    std::ifstream in_;
    std::string partial_;                // a line not yet ended when last read
    std::vector<std::string> failures_;  // "<image path> <error text>", in log order
};

}  // namespace vorlin::cli
