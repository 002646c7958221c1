/*
 * Judges requests by their Host, Origin and Authorization values and their target. Host and origin
 * checks share one test for loopback names, IsLoopbackAuthority; the token check tries the bearer
 * header first and then, where allowed, the query. The functions keep no state and answer only yes
 * or no, so refusing a request is up to the caller. SplitOriginList produces the kind of list that
 * OriginAllowed takes as `extra`.
 */
#include "vorlin/web/http/security.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <optional>

#include "vorlin/util/platform/digest.hpp"
#include "vorlin/util/text.hpp"

namespace vorlin::web {
namespace {

bool AllDigits(std::string_view s) {
    // True for an empty text as well, which is why IsLoopbackAuthority tests for an empty port
    // itself. The cast is needed because isdigit is undefined for negative char values.
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// host[:port] where host is one of the loopback names and port is decimal digits.
bool IsLoopbackAuthority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    // A bracketed address holds colons of its own, so the port is looked for only after the "]":
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!authority.empty() && authority.front() == '[') {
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
    // A colon must be followed by digits: "localhost:" and "localhost:80x" are both refused.
    if (hasPort && (port.empty() || !AllDigits(port))) return false;
    return util::EqualFold(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// Comparing digests instead of the texts keeps the time independent of the presented value's
// length as well as of where it differs; every byte is looked at whatever the first difference.
bool SameSecret(std::string_view expected, std::string_view presented) {
    const std::string a = platform::DigestOf(platform::DigestKind::Sha256, expected);
    const std::string b = platform::DigestOf(platform::DigestKind::Sha256, presented);
    volatile unsigned char differ = 0;
    // Differences are gathered with OR and judged after the loop, with `volatile` keeping the
    // compiler from ending it early. Both digests are of the same kind and so equally long, which
    // lets the size of `a` bound `b` too.
    for (size_t i = 0; i < a.size(); ++i) differ = differ | (a[i] ^ b[i]);
    return differ == 0;
}

// The token of "Bearer <token>" (scheme in any letter case), or nothing.
std::optional<std::string_view> BearerToken(std::string_view authorization) {
    constexpr std::string_view scheme = "bearer ";
    // At least one character must follow the scheme and its blank; "Bearer " alone gives nothing.
    if (authorization.size() <= scheme.size() ||
        !util::EqualFold(authorization.substr(0, scheme.size()), scheme)) {
        return std::nullopt;
    }
    return util::TrimBlanks(authorization.substr(scheme.size()));
}

// The decoded value of the query parameter "token", or nothing.
std::optional<std::string> QueryToken(std::string_view target) {
    const auto url = boost::urls::parse_origin_form(target);
    if (!url) return std::nullopt;
    const auto params = url->params();
    const auto it = params.find("token");
    // "?token" without "=" has no value and counts as absent. If the name is repeated, find takes
    // the first.
    if (it == params.end() || !(*it).has_value) return std::nullopt;
    return std::string((*it).value);
}

}  // namespace

bool TokenPresented(std::string_view expected, std::string_view authorization,
                    std::string_view target, bool queryAllowed) {
    // A wrong or missing header token does not end the check: the query is still tried where it is
    // allowed.
    if (const auto bearer = BearerToken(authorization); bearer && SameSecret(expected, *bearer)) {
        return true;
    }
    if (!queryAllowed) return false;
    const auto query = QueryToken(target);
    return query && SameSecret(expected, *query);
}

bool HostAllowed(std::string_view host) {
    return host.empty() || IsLoopbackAuthority(host);
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& extra) {
    if (origin.empty() || origin == "file://") return true;
    // Compared byte for byte, so letter case and port must agree with the listed entry.
    if (std::find(extra.begin(), extra.end(), origin) != extra.end()) return true;
    const size_t sep = origin.find("://");
    // Browsers send the origin "null" for pages without one of their own; it has no "://" and
    // stops here unless it is listed in `extra`.
    if (sep == std::string_view::npos) return false;
    const std::string_view scheme = origin.substr(0, sep);
    if (!util::EqualFold(scheme, "http") && !util::EqualFold(scheme, "https")) return false;
    // All that follows "://" is taken as host and port, so an origin with a path after the host
    // does not match.
    return IsLoopbackAuthority(origin.substr(sep + 3));
}

std::vector<std::string> SplitOriginList(std::string_view list) {
    std::vector<std::string> entries;
    while (true) {
        const size_t comma = list.find(',');
        std::string_view entry = util::TrimBlanks(list.substr(0, comma));
        // "a, ,b" gives "a" and "b", and an empty list gives no entries. Each entry is a copy and
        // does not depend on `list` afterwards.
        if (!entry.empty()) entries.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return entries;
}

}  // namespace vorlin::web
