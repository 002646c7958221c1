/*
 * Decides from a request's Host and Origin header values whether it may be served, and parses the
 * configured list of extra origins. Both checks rest on one text comparison against the loopback
 * names, without any name lookup, so they keep no state and can run on several threads at once. An
 * absent header, seen here as an empty string, passes both.
 */
#include "vorlin/web/security.hpp"

#include <algorithm>
#include <cctype>

namespace vorlin::web {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool AllDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// host[:port] where host is one of the loopback names and port is decimal digits.
bool IsLoopbackAuthority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        // The brackets stay part of the host, because the colons inside them are not port
        // separators: "[::1]:8080" gives host "[::1]" and port "8080".
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPort = true;
            port = rest.substr(1);
        }
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    // AllDigits is true for an empty string, so "localhost:" needs the separate check for an empty
    // port.
    if (hasPort && (port.empty() || !AllDigits(port))) return false;
    return EqualsIgnoringCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

std::string_view Trim(std::string_view s) {
    constexpr std::string_view kBlanks = " \t";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool HostAllowed(std::string_view host) {
    return host.empty() || IsLoopbackAuthority(host);
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& extra) {
    if (origin.empty() || origin == "file://") return true;
    // Extra origins must match character for character, including case and port.
    if (std::find(extra.begin(), extra.end(), origin) != extra.end()) return true;
    const size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string_view scheme = origin.substr(0, sep);
    if (!EqualsIgnoringCase(scheme, "http") && !EqualsIgnoringCase(scheme, "https")) return false;
    return IsLoopbackAuthority(origin.substr(sep + 3));
}

std::vector<std::string> SplitOriginList(std::string_view list) {
    std::vector<std::string> entries;
    while (true) {
        const size_t comma = list.find(',');
        // Without a comma the length is npos and substr takes the rest. " a, ,b" yields "a" and
        // "b", the blank entry being dropped.
        std::string_view entry = Trim(list.substr(0, comma));
        if (!entry.empty()) entries.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return entries;
}

}  // namespace vorlin::web
