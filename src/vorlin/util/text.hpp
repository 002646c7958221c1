#pragma once
// Small text helpers for protocol work: ASCII case folding and trimming.

#include <string_view>

namespace vorlin::util {

// Equal when the texts differ at most in the letter case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);
// `s` begins with `prefix`, ASCII letter case ignored.
bool StartsWithFold(std::string_view s, std::string_view prefix);
// Without leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view s);
// Without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

}  // namespace vorlin::util
