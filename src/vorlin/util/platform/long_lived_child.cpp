/*
 * Splits the child's output into lines for the sink: Deliver keeps an unfinished tail in partial_
 * for the next call or EndOutput, and CatchUp blocks its caller until the output is quiet or
 * ended.
 */
#include "vorlin/util/platform/long_lived_child.hpp"

namespace vorlin::platform {

void LongLivedChild::Deliver(std::string_view bytes) {
    for (;;) {
        const size_t end = bytes.find('\n');
        if (end == std::string_view::npos) break;
        std::string_view line = bytes.substr(0, end);
        if (!partial_.empty()) {
            partial_.append(line);
            // With "ab\r" kept and "\ncd" arriving, the sink gets "ab". The line views partial_,
            // which is therefore cleared only after the sink returns.
            line = partial_;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        onLine_(line);
        partial_.clear();
        bytes.remove_prefix(end + 1);
    }
    partial_.append(bytes);
    if (onRun_) onRun_();
}

void LongLivedChild::EndOutput() {
    if (!partial_.empty()) onLine_(partial_);
    partial_.clear();
    if (onRun_) onRun_();
    std::lock_guard lock(mu_);
    outputEnded_ = true;
    changed_.notify_all();
}

void LongLivedChild::CatchUp() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return outputEnded_ || (!reading_ && OutputQuiet()); });
}

}  // namespace vorlin::platform
