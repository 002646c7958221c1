#pragma once
// The parts of a request target that routing needs.

#include <optional>
#include <string>
#include <string_view>

namespace vorlin::web {

struct Target {
    std::string path;   // percent-decoded, always starting with "/"
    std::string query;  // raw, without the "?"
};

// Splits an origin-form ("/a/b?q") or absolute-form ("http://host/a/b?q") request target and
// decodes its path. Nothing for a target of another form or with a broken %-escape.
std::optional<Target> ParseTarget(std::string_view target);

// Percent-decodes `text`; nothing for a "%" not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// A decoded path written back as it may appear in a Location header: bytes outside the printable
// ASCII range, blanks, "%", "?" and "#" as %XX.
std::string EscapePath(std::string_view path);

}  // namespace vorlin::web
