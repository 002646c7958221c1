#pragma once
// The parts of a request target that routing needs.

#include <optional>
#include <string>
#include <string_view>

namespace vorlin::web {

struct Target {
    std::string path;     // percent-decoded, always starting with "/"
    std::string rawPath;  // as sent, still %-encoded; routing splits it before decoding
    std::optional<std::string> query;  // raw, without the "?"; nothing when there is no "?"
};

// Splits an origin-form ("/a/b?q") or absolute-form ("http://host/a/b?q") request target and
// decodes its path. Nothing for a target of another form or with a broken %-escape.
std::optional<Target> ParseTarget(std::string_view target);

// Percent-decodes `text`; nothing for a "%" not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// The value of the first parameter `name` in the raw query `query` ("a=1&b=x%20y"), decoded as
// a browser's URLSearchParams writes it: %XX escapes and "+" for a space. Empty for a parameter
// without "="; nothing when the query has no such parameter or its value has a broken escape.
std::optional<std::string> QueryValue(const std::optional<std::string>& query,
                                      std::string_view name);

// A raw (still %-encoded) path made fit for a Location header: bytes outside the printable ASCII
// range and blanks as %XX; existing escapes stay as they are.
std::string EscapePath(std::string_view path);

}  // namespace vorlin::web
