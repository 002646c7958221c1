#include "vorlin/util/text.hpp"

namespace vorlin::util {
namespace {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view Trim(std::string_view s, std::string_view set) {
    const size_t first = s.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(set) - first + 1);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view s) {
    return Trim(s, " \t");
}

std::string_view TrimSpace(std::string_view s) {
    return Trim(s, " \t\r\n\v\f");
}

}  // namespace vorlin::util
