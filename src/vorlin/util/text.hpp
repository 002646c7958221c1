#pragma once
// Small text helpers for protocol work: ASCII case folding, trimming, UTF-8 checks, quoting.

#include <cstddef>
#include <string>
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
// Length of the well-formed UTF-8 sequence that starts `s[i]` (1 for ASCII); 0 when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
size_t Utf8SequenceLength(std::string_view s, size_t i);
// Double-quoted text with escapes for quotes, backslashes and unprintable bytes; well-formed UTF-8
// stays as it is, any other byte above 0x7f becomes \xNN.
std::string Quote(std::string_view text);

// Base64 of `bytes` with "=" padding (RFC 4648): the standard alphabet, or with `urlSafe` the
// URL- and file-name-safe one of its section 5 ("-" and "_" for "+" and "/").
std::string Base64(std::string_view bytes, bool urlSafe);
// The bytes behind Base64 text of either alphabet with "=" padding; false when `text` is not
// such text (wrong length, a character of neither alphabet, padding in the middle).
bool DecodeBase64(std::string_view text, std::string& bytes);

}  // namespace vorlin::util
