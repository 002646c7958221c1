/*
 * Turns the argument list into option values, or into the text to print before exiting. The parser
 * walks the arguments once, splits each into a name and an optional inline value, looks the name
 * up, and takes the next argument when no value was attached. The port goes through the integer
 * parser, whose error text ends up in the refusal. Values are stored as they are met, so the last
 * of a repeated option wins.
 */
#include "vorlin/cfg/command_line.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "vorlin/util/text.hpp"

namespace vorlin::cfg {
namespace {

enum class Option { Port, BinDir, CacheDir };

std::optional<Option> LookUp(std::string_view name) {
    if (name == "port") return Option::Port;
    if (name == "binDir") return Option::BinDir;
    if (name == "cacheDir") return Option::CacheDir;
    return std::nullopt;
}

// Letters beyond "f" get values too, and other characters get 99; the caller's test against the
// base then refuses both, so one table serves all bases.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

}  // namespace

Result<std::int32_t> ParseInt32(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return {0, kErrorParse};
    int base = 10;
    // A lone "0" is too short for a prefix and stays decimal. "010" drops its zero and is read in
    // base 8, giving 8, and "0x1F" gives 31.
    if (s.size() >= 2 && s[0] == '0') {
        char p = s[1];
        if (p == 'x' || p == 'X')
            base = 16, s.remove_prefix(2);
        else if (p == 'b' || p == 'B')
            base = 2, s.remove_prefix(2);
        else if (p == 'o' || p == 'O')
            base = 8, s.remove_prefix(2);
        else
            base = 8, s.remove_prefix(1);
        // Catches a prefix with no digits after it, such as "0x", which would otherwise pass the
        // loop untouched and come out as 0.
        if (s.empty()) return {0, kErrorParse};
    }
    // The negative side reaches one further: 2147483648 is accepted after a minus sign and out of
    // range without one.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 31
                 : static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    std::uint64_t acc = 0;
    bool overflow = false;
    for (char c : s) {
        int d = DigitValue(c);
        if (d >= base) return {0, kErrorParse};
        // After an overflow the digits are still checked but no longer added, so "99999999999z" is
        // a parse error, not a range error. Stopping at the first excess also keeps the 64-bit sum
        // from wrapping.
        if (!overflow) {
            acc = acc * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
            if (acc > limit) overflow = true;
        }
    }
    if (overflow) return {0, kErrorValueOutOfRange};
    // Negated in 64 bits because 2147483648, the magnitude of the lowest value, does not fit a
    // positive 32-bit integer.
    return {negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(acc))
                     : static_cast<std::int32_t>(acc),
            Error()};
}

std::string UsageText(std::string_view program) {
    return fmt::format(
        "Usage of {}:\n"
        "  -binDir string\n"
        "    \tdir for image processing executables\n"
        "  -cacheDir string\n"
        "    \tdir for image backup and thumbnails\n"
        "  -port int\n"
        "    \tserver port (default 8080)\n",
        program);
}

ParsedCommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
    ParsedCommandLine result;
    auto fail = [&](std::string message) {
        result.ok = false;
        result.stderrText = std::move(message) + "\n" + UsageText(program);
        return result;
    };

    size_t i = 0;
    while (i < args.size()) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends parsing
        }
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail(fmt::format("bad flag syntax: {}", arg));
        ++i;

        std::optional<std::string_view> value;
        // Split at the first "=", so "-binDir=a=b" gives "a=b". "-port=" carries an empty value,
        // which is different from none and does not consume the next argument.
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        std::optional<Option> option = LookUp(name);
        if (!option) {
            if (name == "h" || name == "help") {
                result.ok = false;
                result.stderrText = UsageText(program);
                return result;
            }
            return fail(fmt::format("flag provided but not defined: -{}", name));
        }
        if (!value) {
            if (i >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
            // Taken whatever it looks like: "-binDir -port" sets the folder to "-port".
            value = args[i++];
        }

        switch (*option) {
            case Option::Port: {
                const auto [port, err] = ParseInt32(*value);
                if (err)
                    return fail(fmt::format("invalid value {} for flag -{}: {}",
                                            util::Quote(*value), name, err.Text()));
                result.values.port = port;
                break;
            }
            case Option::BinDir:
                result.values.binDir = std::string(*value);
                break;
            case Option::CacheDir:
                result.values.cacheDir = std::string(*value);
                break;
        }
    }
    return result;
}

}  // namespace vorlin::cfg
