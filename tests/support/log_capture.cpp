/*
 * Gathers log output through a sink that appends to a string under a mutex, so that several
 * threads may log while a test reads.
 */
#include "support/log_capture.hpp"

#include <sstream>

#include "vorlin/util/log.hpp"

namespace vorlin::testing {

LogCapture::LogCapture() {
    log::Init(false);
    log::SetCaptureSink([this](std::string_view s) {
        std::lock_guard lock(mu_);
        text_ += s;
    });
}

LogCapture::~LogCapture() {
    // The sink holds this, so it must be removed before the members are destroyed.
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
