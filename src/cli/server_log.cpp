#include "cli/server_log.hpp"

namespace vorlin::cli {
namespace {

constexpr std::string_view kFailureMark = "[task] compress !!! ";

}  // namespace

void FailureCauses::ReadNewLines() {
    if (!in_.is_open()) {
        in_.open(path_, std::ios::binary);
        if (!in_.is_open()) return;
    }
    in_.clear();  // past the end last time; the server has written more since
    std::string line;
    while (std::getline(in_, line)) {
        if (in_.eof()) {  // no line break yet: the rest comes with a later look
            partial_ += line;
            break;
        }
        line = partial_ + line;
        partial_.clear();
        const size_t mark = line.find(kFailureMark);
        if (mark != std::string::npos) failures_.push_back(line.substr(mark + kFailureMark.size()));
    }
}

std::string FailureCauses::For(std::string_view imagePath) {
    ReadNewLines();
    for (auto it = failures_.rbegin(); it != failures_.rend(); ++it) {
        const std::string& f = *it;
        if (f.size() <= imagePath.size() || !f.starts_with(imagePath) || f[imagePath.size()] != ' ')
            continue;
        std::string cause = f.substr(imagePath.size() + 1);
        while (!cause.empty() && (cause.back() == ' ' || cause.back() == '\r')) cause.pop_back();
        return cause;
    }
    return "";
}

}  // namespace vorlin::cli
