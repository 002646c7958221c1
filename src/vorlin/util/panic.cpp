#include "vorlin/util/panic.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vorlin::util {

void Abort(std::string_view text) {
    std::string line(text);
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    std::_Exit(2);
}

void AbortWrongArity(std::size_t count) {
    Abort(fmt::format("invalid PanicIf variable numbers(1,2): {}", count));
}

}  // namespace vorlin::util
