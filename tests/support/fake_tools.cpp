/*
 * Writes shell scripts that take the place of image tools and reads back the calls they logged.
 * Set puts a tool's argument parsing, the put helper and the action into one body, AddRecording
 * puts the logging in front, and Add writes the executable file. The scripts append to calls.log
 * in the tool folder; Calls splits that file into words and CallLines joins them again for simple
 * comparisons.
 */
#include "support/fake_tools.hpp"

#include <filesystem>
#include <sstream>

namespace vorlin::testing {
namespace {

namespace fs = std::filesystem;

// How each optimiser finds its input and output in its argument list.
std::string_view ArgParsing(std::string_view tool) {
    // The shell strips the option prefix here: --output=/t/a.png leaves /t/a.png.
    if (tool == "pngquant-mod") return "IN=\"$1\"; OUT=\"${2#--output=}\"";
    // These tools rewrite one file in place, so IN and OUT are the same path.
    if (tool == "advpng" || tool == "advdef") return "IN=\"$3\"; OUT=\"$3\"";
    if (tool == "cjpeg-mod") return "IN=\"$8\"; OUT=";
    if (tool == "gifsicle") return "OUT=\"$4\"; IN=\"$5\"";
    if (tool == "cjxl") return "IN=\"$1\"; OUT=\"$2\"";
    // cwebp, gif2webp, avifenc: ... -o OUT -- IN
    return "IN=; OUT=; prev=; rest=\n"
           "for a in \"$@\"; do\n"
           "  [ \"$prev\" = -o ] && OUT=\"$a\"\n"
           "  [ \"$rest\" = 1 ] && IN=\"$a\"\n"
           "  [ \"$a\" = -- ] && rest=1\n"
           "  prev=\"$a\"\n"
           "done";
}

}  // namespace

// Members are initialised in the order of their declaration, so own_ exists before dir_ reads its
// path, and runner_ comes last.
FakeTools::FakeTools() : own_(std::in_place), dir_(own_->path().string()) {}

FakeTools::FakeTools(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
}

void FakeTools::Add(std::string_view name, std::string_view body) {
    WriteExecutable(fs::path(dir_) / name, "#!/bin/sh\n" + std::string(body) + "\n");
}

void FakeTools::AddRecording(std::string_view name, std::string_view body) {
    // One line per call: the name, then each argument after a unit separator (0x1f).
    std::string record =
        "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; "
        "done; printf '\\n'; } >> '" +
        dir_ + "/calls.log'\n";
    // The record goes before the body, so a call is logged even when the body exits early or kills
    // its own shell.
    Add(name, record + std::string(body));
}

void FakeTools::Set(std::string_view tool, std::string_view action) {
    std::ostringstream body;
    // put writes to a .part file and renames it at the end. Redirecting straight to OUT would
    // empty the input before it is read where both are the same file.
    body << ArgParsing(tool) << "\n"
         << "put() { if [ -z \"$OUT\" ]; then cat; else cat > \"$OUT.part\" && mv -f \"$OUT.part\" "
            "\"$OUT\"; fi; }\n"
         << action;
    AddRecording(tool, body.str());
}

std::vector<std::vector<std::string>> FakeTools::Calls() const {
    std::vector<std::vector<std::string>> calls;
    const fs::path log = fs::path(dir_) / "calls.log";
    if (!fs::exists(log)) return calls;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> call;
        size_t start = 0;
        for (;;) {
            size_t sep = line.find('\x1f', start);
            // For the last word sep is npos, and substr cuts the oversized count at the end of the
            // line. An empty argument stays as an empty word.
            call.push_back(line.substr(start, sep - start));
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<std::string> FakeTools::CallLines() const {
    std::vector<std::string> lines;
    for (const std::vector<std::string>& call : Calls()) {
        std::string line;
        for (const std::string& word : call) {
            if (!line.empty()) line += ' ';
            line += word;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

void FakeTools::ClearCalls() const {
    // Removing a log that does not exist is no error, so this may be called before the first call.
    fs::remove(fs::path(dir_) / "calls.log");
}

}  // namespace vorlin::testing
