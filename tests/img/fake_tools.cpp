/*
 * Stands in for external tools with shell scripts in a temporary folder and gathers what they were
 * called with. AddRecording puts a line before a script's body that appends to calls.log in that
 * folder, and Calls parses the file, so the record outlives the scripts' processes. LogCapture
 * hooks a sink into the log and collects its text under a mutex.
 */
#include "fake_tools.hpp"

#include <filesystem>
#include <sstream>

#include "vorlin/util/log.hpp"

namespace vorlin::testing {

namespace fs = std::filesystem;

void FakeToolDir::Add(std::string_view name, std::string_view body) {
    WriteExecutable(dir_.path() / name, "#!/bin/sh\n" + std::string(body) + "\n");
}

void FakeToolDir::AddRecording(std::string_view name, std::string_view body) {
    // One line per call: the name, then each argument after a unit separator (0x1f).
    std::string record =
        "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; "
        "done; printf '\\n'; } >> '" +
        Path() + "/calls.log'\n";
    Add(name, record + std::string(body));
}

std::vector<std::vector<std::string>> FakeToolDir::Calls() const {
    std::vector<std::vector<std::string>> calls;
    fs::path log = dir_.path() / "calls.log";
    if (!fs::exists(log)) return calls;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> call;
        size_t start = 0;
        for (;;) {
            size_t sep = line.find('\x1f', start);
            // For the last field sep is npos; substr cuts the huge count to the rest of the line.
            call.push_back(line.substr(start, sep - start));
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

LogCapture::LogCapture() {
    log::Init(false);
    log::SetCaptureSink([this](std::string_view s) {
        std::lock_guard lock(mu_);
        text_ += s;
    });
}

LogCapture::~LogCapture() {
    // The sink holds this, so it must go before the members do.
    log::SetCaptureSink(nullptr);
}

std::string LogCapture::Text() const {
    std::lock_guard lock(mu_);
    return text_;
}

int LogCapture::CountLines(std::string_view needle) const {
    std::istringstream in(Text());
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace vorlin::testing
