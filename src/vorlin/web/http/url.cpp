/*
 * Splits a request target into the decoded path, the path as sent and an optional query, finds
 * query parameters by name, and escapes paths. Splitting comes before decoding, so an encoded '?'
 * or '&' stays part of the data. The query is therefore kept encoded until a lookup decodes its
 * pieces. A bad escape gives no value, not a partly decoded one.
 */
#include "vorlin/web/http/url.hpp"

#include <algorithm>

#include "vorlin/util/text.hpp"

namespace vorlin::web {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the '%': "%41" gives 'A', "%4" is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = HexValue(text[i + 1]);
        const int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
    if (util::StartsWithFold(target, "http://") || util::StartsWithFold(target, "https://")) {
        // Absolute form: what follows the authority, which may be nothing or just a query.
        const size_t slash = target.find_first_of("/?", target.find("://") + 3);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    } else if (target.empty() || target.front() != '/') {
        return std::nullopt;
    }
    const size_t question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    std::optional<std::string> path = PercentDecode(rawPath);
    if (!path) return std::nullopt;
    Target out;
    out.path = rawPath.empty() ? std::string("/") : std::move(*path);
    out.rawPath = rawPath.empty() ? std::string("/") : std::string(rawPath);
    // "/a?" gives an empty query, "/a" none at all.
    if (question != std::string_view::npos) out.query.emplace(target.substr(question + 1));
    return out;
}

std::optional<std::string> QueryValue(const std::optional<std::string>& query,
                                      std::string_view name) {
    if (!query) return std::nullopt;
    std::string_view rest = *query;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view param = rest.substr(0, amp);
        const size_t eq = param.find('=');
        std::string key(param.substr(0, eq));
        // Done before decoding so that an encoded plus survives: "x+y%2Bz" becomes "x y+z".
        std::replace(key.begin(), key.end(), '+', ' ');
        // A key that cannot be decoded equals no name and is passed over. The first match decides,
        // even when its value cannot be decoded.
        if (PercentDecode(key) == name) {
            if (eq == std::string_view::npos) return std::string();
            std::string value(param.substr(eq + 1));
            std::replace(value.begin(), value.end(), '+', ' ');
            return PercentDecode(value);
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::string EscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        // Unsigned, because a negative char would index outside kHex. A space becomes "%20"; '%'
        // itself passes unchanged, so existing escapes are not encoded twice.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace vorlin::web
