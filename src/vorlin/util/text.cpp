/*
 * Works on bytes, independently of the locale. The comparisons fold ASCII letters alone; the
 * trimming functions share one helper and return views into the caller's text, valid only as long
 * as that text. Quote walks its input with Utf8SequenceLength to tell characters to keep from
 * bytes to escape. Base64 writes one of two alphabets, and DecodeBase64 reads both.
 */
#include "vorlin/util/text.hpp"

#include <fmt/format.h>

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
    // The size test comes first, so substr yields exactly as many characters as the prefix has.
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view s) {
    return Trim(s, " \t");
}

std::string_view TrimSpace(std::string_view s) {
    return Trim(s, " \t\r\n\v\f");
}

// The first byte fixes the length and the range of the second, and cont also rejects a sequence
// cut off by the end of the text. The caller must pass i < s.size(), since the first byte is read
// unchecked.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < s.size() && byte(k) >= lo && byte(k) <= hi;
    };
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // make a surrogate, so ED A0 80 gives 0.
        unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // Below 0x90 after 0xF0 is overlong; above 0x8F after 0xF4 lies beyond U+10FFFF.
        unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

std::string Base64(std::string_view bytes, bool urlSafe) {
    const char* kAlphabet =
        urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const size_t rest = bytes.size() - i;
    // One or two bytes are left, filled up with zero bits: "Ma" gives "TWE=", "M" gives "TQ==".
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// On false, bytes may already be cleared or partly filled. The text must not be a view of bytes,
// which is overwritten while the text is read.
bool DecodeBase64(std::string_view text, std::string& bytes) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return false;
    bytes.clear();
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts in the last group alone; a "=" elsewhere has no value and fails below.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=') return false;
        unsigned v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int d = value(text[i + static_cast<size_t>(k)]);
            if (d < 0) return false;
            v = v << 6 | static_cast<unsigned>(d);
        }
        // Moves the digits to where a full group would have them: "TWE=" has 18 bits, shifted by 6
        // to 24, and yields the two bytes of "Ma".
        v <<= 6 * pad;
        bytes.push_back(static_cast<char>(v >> 16));
        if (pad < 2) bytes.push_back(static_cast<char>((v >> 8) & 0xff));
        if (pad < 1) bytes.push_back(static_cast<char>(v & 0xff));
    }
    return true;
}

std::string Quote(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text[0]);
        if (c >= 0x80) {
            size_t len = util::Utf8SequenceLength(text, 0);
            if (len > 0) {
                out.append(text.substr(0, len));
                text.remove_prefix(len);
            } else {
                out += fmt::format("\\x{:02x}", c);
                // Drops one byte only, so a well-formed character right after it is kept: FF 41
                // becomes \xffA.
                text.remove_prefix(1);
            }
            continue;
        }
        text.remove_prefix(1);
        // Short escapes for the quote, the backslash and the common control characters.
        static constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v";
        // Runs parallel to kEscaped: a line feed is at index 5 there, and index 5 here is its
        // letter n. A change to one needs the same in the other.
        static constexpr std::string_view kLetters = "\"\\abfnrtv";
        if (const size_t k = kEscaped.find(static_cast<char>(c)); k != std::string_view::npos) {
            out += '\\';
            out += kLetters[k];
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace vorlin::util
