#pragma once
// Collects everything the console log writes while it lives.

#include <mutex>
#include <string>
#include <string_view>

namespace vorlin::testing {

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
