#pragma once
// The command line: -port, -binDir, -cacheDir. An option takes one or two leading dashes and its
// value after "=" or as the next argument; parsing stops at the first non-option or after "--".
// A bad command line or -h/-help yields the text for standard error (message line and usage) and
// exit status 2; the caller writes it and exits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlin/util/error.hpp"

namespace vorlin::cfg {

struct CommandLine {
    std::int32_t port = 8080;
    std::string binDir;
    std::string cacheDir;
};

struct ParsedCommandLine {
    CommandLine values;
    bool ok = true;          // false: write `stderrText` to standard error and exit with status 2
    std::string stderrText;  // message line (if any) and usage text
};

// `program` is the program's path as invoked; `args` are the arguments after it.
ParsedCommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// The usage text, byte for byte as written to standard error.
std::string UsageText(std::string_view program);

// The two ways a number can be refused; their texts appear in the refusal's message.
inline const Error kErrorParse = Error::New(ErrorKind::kInvalid, "parse error");
inline const Error kErrorValueOutOfRange = Error::New(ErrorKind::kInvalid, "value out of range");

// Parses a signed 32-bit integer in decimal, hexadecimal ("0x"), binary ("0b"), octal ("0o" or a
// leading "0"), with an optional sign. Fails with kErrorParse or kErrorValueOutOfRange.
Result<std::int32_t> ParseInt32(std::string_view text);

}  // namespace vorlin::cfg
