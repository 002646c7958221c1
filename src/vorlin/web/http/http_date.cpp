#include "vorlin/web/http/http_date.hpp"

#include <time.h>

namespace vorlin::web {

std::string FormatHttpDate(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[64];
    // The C locale's day and month names are the ones HTTP wants.
    const size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(buffer, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
    const std::string s(text);
    for (const char* format :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = strptime(s.c_str(), format, &tm);
        if (end != nullptr && *end == '\0') return timegm(&tm);
    }
    return std::nullopt;
}

}  // namespace vorlin::web
