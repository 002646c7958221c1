/*
 * Ends the process with std::_Exit, so neither static destructors nor atexit handlers run after
 * the text goes to standard error.
 */
#include "vorlin/util/panic.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "vorlin/util/log.hpp"

namespace vorlin::util {

void Abort(std::string_view text) {
    std::string line(text);
    line += '\n';
    log::WriteStderr(line);
    std::_Exit(2);
}

void AbortWrongArity(std::size_t count) {
    Abort(fmt::format("invalid PanicIf variable numbers(1,2): {}", count));
}

}  // namespace vorlin::util
