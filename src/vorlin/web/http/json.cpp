/*
 * Writes a Boost.JSON value as text by recursion. Append writes the simple kinds itself, leaves
 * doubles to AppendDouble and strings and object keys to AppendJsonString, and calls itself for
 * nested values. All of them append to one string, so an error found deep inside is passed up
 * through every level and EncodeJson then drops the partial text. Bad bytes in a string are not an
 * error: they are replaced.
 */
#include "vorlin/web/http/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "vorlin/util/text.hpp"

namespace vorlin::web {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Numbers in the shortest form that reads back exactly: plain decimals for magnitudes from 1e-6
// up to 1e21, exponent form outside, with a negative exponent written without leading zeros.
Error AppendDouble(std::string& out, double d) {
    // JSON has no notation for these, and to_chars would write words such as "nan" or "inf" that
    // no JSON reader has to accept.
    if (std::isnan(d) || std::isinf(d)) {
        return Error::New(ErrorKind::kUnsupported,
                          "json: unsupported value: " +
                              std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
    // 64 bytes are enough: the exponent limits keep the fixed form to about 25 characters, as in a
    // sign, "0.", five zeros and 17 digits.
    char buf[64];
    const double magnitude = std::fabs(d);
    // Zero is below 1e-6 too and is excluded by name, or it would come out as "0e+00" instead of
    // "0".
    const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, d,
                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buf, ec == std::errc() ? end : buf);
    if (exponent) {
        const size_t n = text.size();
        // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07" and leaves as
        // "1e-7". "1e-10" has no zero in that place, and positive exponents start at 21, so
        // neither needs the cut.
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
            text.erase(n - 2, 1);
        }
    }
    out += text;
    return {};
}

Error Append(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            return {};
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            return {};
        case boost::json::kind::int64:
            out += std::to_string(v.get_int64());
            return {};
        case boost::json::kind::uint64:
            out += std::to_string(v.get_uint64());
            return {};
        case boost::json::kind::double_:
            return AppendDouble(out, v.get_double());
        case boost::json::kind::string:
            AppendJsonString(out, v.get_string());
            return {};
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : v.get_array()) {
                if (!first) out += ',';
                first = false;
                // The first element that fails ends the whole encoding; what was already appended
                // stays in `out` for EncodeJson to discard.
                if (Error err = Append(out, element)) return err;
            }
            out += ']';
            return {};
        }
        case boost::json::kind::object: {
            const auto& object = v.get_object();
            // Pointers are sorted rather than members, so the constant value stays untouched and
            // no member is copied.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(object.size());
            for (const auto& member : object) members.push_back(&member);
            // std::string_view compares as unsigned bytes (char_traits<char>::compare).
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                // Capitals therefore come before small letters: "Z" (0x5A) sorts ahead of "a"
                // (0x61).
                return std::string_view(a->key()) < std::string_view(b->key());
            });
            out += '{';
            bool first = true;
            for (const auto* member : members) {
                if (!first) out += ',';
                first = false;
                AppendJsonString(out, member->key());
                out += ':';
                if (Error err = Append(out, member->value())) return err;
            }
            out += '}';
            return {};
        }
    }
    return Error::New(ErrorKind::kUnsupported, "json: unsupported value");
}

}  // namespace

namespace {

// Bytes that are copied as they are: printable ASCII other than '"', '\\', '<', '>' and '&'.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> plain{};
    // 0x7F counts as plain, since JSON demands escapes only below 0x20. Bytes from 0x80 stay
    // false, which sends them through the UTF-8 check in AppendJsonString.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
    return plain;
}();

}  // namespace

// Alternates between copying a run of plain bytes and handling the one character that stopped it.
// Each pass moves `i` forward by at least one byte, so the loop ends.
void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Plain runs, the bulk of any path, are copied in one go.
        size_t run = i;
        while (run < s.size() && kPlainByte[static_cast<unsigned char>(s[run])]) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            // The run reached the end of the text, so there is no byte at `i` to read below.
            if (i == s.size()) break;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:  // '<', '>', '&' and the other control characters
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
            }
            ++i;
            continue;
        }
        const size_t n = util::Utf8SequenceLength(s, i);
        // No valid sequence starts at this byte. Only this one byte is skipped, so each bad byte
        // gets its own replacement and reading resumes right after it.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript source.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // The mask 0xFE folds A9 onto A8, so the test above lets both in and the last byte
            // decides here which one it was.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

Result<std::string> EncodeJson(const boost::json::value& value) {
    std::string out;
    if (Error err = Append(out, value)) return {std::string(), err};
    return {std::move(out), Error()};
}

}  // namespace vorlin::web
