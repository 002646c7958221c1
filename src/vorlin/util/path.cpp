/*
 * Cleans, joins and takes apart paths as plain text, without asking the file system, so links are
 * not resolved and nothing has to exist. The slash functions and the posix and windows namespaces
 * share three templates, which take the separator rule as an argument. Joins glue their parts
 * first and then clean the whole, so a ".." in one part can cancel an element of an earlier one.
 * The containment tests compare bytes as given, so callers must pass both paths already cleaned in
 * the same way.
 */
#include "vorlin/util/path.hpp"

namespace vorlin::util::path {
namespace {

// The lexical clean shared by the three families. `isSep` tells separators apart, `sep` is the
// one written. `prefix` (a volume name) is kept as it is in front of the cleaned rest.
template <typename IsSep>
std::string CleanRest(std::string_view p, IsSep isSep, char sep) {
    const size_t n = p.size();
    const bool rooted = n > 0 && isSep(p[0]);
    std::string out;
    out.reserve(n);
    size_t r = 0;
    size_t dotdot = 0;  // out[0:dotdot] cannot be backtracked over
    if (rooted) {
        out.push_back(sep);
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (isSep(p[r])) {
            ++r;
        } else if (p[r] == '.' && (r + 1 == n || isSep(p[r + 1]))) {
            ++r;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || isSep(p[r + 2]))) {
            // The test above may read p[r + 1] because the branch before it has already taken a
            // dot that ends the text.
            r += 2;
            if (out.size() > dotdot) {
                // Drops the last element together with the separator before it: "a/b" becomes "a",
                // while "/a" stops at dotdot = 1 and becomes "/".
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != sep) --w;
                out.resize(w);
            } else if (!rooted) {
                // With nothing left to drop, an unrooted path keeps its ".." and moves dotdot past
                // it, so "../../a" stays whole. A rooted path drops it: "/../a" gives "/a".
                if (!out.empty()) out.push_back(sep);
                out += "..";
                dotdot = out.size();
            }
        } else {
            // Separators go before an element, not after it, so only a bare root ends in one.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
            for (; r < n && !isSep(p[r]); ++r) out.push_back(p[r]);
        }
    }
    if (out.empty()) out.assign(1, '.');
    return out;
}

bool IsSlash(char c) {
    return c == '/';
}

template <typename Clean>
std::string JoinWith(std::initializer_list<std::string_view> parts, char sep, Clean clean) {
    std::string joined;
    bool any = false;
    for (std::string_view part : parts) {
        // An empty part adds no separator; otherwise "" and "a" would join to the rooted "/a".
        if (part.empty()) continue;
        if (any) joined.push_back(sep);
        joined += part;
        any = true;
    }
    // Returned before cleaning, which would turn the empty text into ".".
    if (!any) return "";
    return clean(joined);
}

}  // namespace

std::string CleanSlash(std::string_view p) {
    return CleanRest(p, IsSlash, '/');
}

std::string JoinSlash(std::initializer_list<std::string_view> parts) {
    return JoinWith(parts, '/', [](std::string_view s) { return CleanSlash(s); });
}

std::string DirSlash(std::string_view p) {
    size_t slash = p.rfind('/');
    // Keeps the slash so that the folder of "/a" is "/" and not "."; cleaning removes it
    // elsewhere.
    std::string_view dir =
        slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
    return CleanSlash(dir);
}

namespace {

// A root that ends in a separator ("/", "C:\") has its children right after it.
template <typename Separator>
bool IsUnderWith(std::string_view p, std::string_view root, Separator isSeparator) {
    if (p == root) return true;
    if (root.empty() || p.size() <= root.size() || !p.starts_with(root)) return false;
    // The root must end at an element boundary: "/a/b" is under "/a", but "/ab" is not. The size
    // check above keeps the index in range.
    return isSeparator(root.back()) || isSeparator(p[root.size()]);
}

}  // namespace

namespace posix {

bool IsSeparator(char c) {
    return c == '/';
}

bool IsUnder(std::string_view p, std::string_view root) {
    return IsUnderWith(p, root, IsSeparator);
}

bool IsAbsolute(std::string_view p) {
    return !p.empty() && IsSeparator(p.front());
}

std::string Clean(std::string_view p) {
    return CleanSlash(p);
}

std::string Join(std::initializer_list<std::string_view> parts) {
    return JoinSlash(parts);
}

std::string Base(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return "/";
    size_t slash = p.rfind('/');
    if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
    return std::string(p);
}

}  // namespace posix

namespace windows {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool IsUnder(std::string_view p, std::string_view root) {
    return IsUnderWith(p, root, IsSeparator);
}

bool IsAbsolute(std::string_view p) {
    return (!p.empty() && IsSeparator(p.front())) || VolumeNameLength(p) > 0;
}

// Length of the leading volume, 0 when there is none: 2 for "C:\x", 12 for "\\host\share\x". A UNC
// name needs a non-empty share, so "\\host\" gives 0.
size_t VolumeNameLength(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':') {
        char c = p[0];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 2;
    }
    // UNC: two separators, a host name, a separator, a share name.
    if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2]) &&
        p[2] != '.') {
        size_t i = 3;
        while (i < p.size() && !IsSeparator(p[i])) ++i;
        if (i + 1 < p.size() && !IsSeparator(p[i + 1])) {
            ++i;
            while (i < p.size() && !IsSeparator(p[i])) ++i;
            return i;
        }
    }
    return 0;
}

std::string Clean(std::string_view p) {
    const size_t volLen = VolumeNameLength(p);
    std::string volume(p.substr(0, volLen));
    for (char& c : volume)
        if (c == '/') c = '\\';
    std::string_view rest = p.substr(volLen);
    if (rest.empty()) {
        if (volLen > 1 && IsSeparator(p[0]) && IsSeparator(p[1])) return volume;  // UNC root
        // A bare drive gets a dot: "C:" becomes "C:.".
        volume.push_back('.');
        return volume;
    }
    // Only the rest is cleaned, so ".." cannot eat into the volume: "C:\..\a" gives "C:\a".
    volume += CleanRest(rest, IsSeparator, '\\');
    return volume;
}

std::string Join(std::initializer_list<std::string_view> parts) {
    // A bare drive letter joins without a separator: "C:" and "x" give "C:x".
    std::string joined;
    bool any = false;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        if (any && !(joined.size() == 2 && joined[1] == ':' && VolumeNameLength(joined) == 2))
            joined.push_back('\\');
        joined += part;
        any = true;
    }
    if (!any) return "";
    return Clean(joined);
}

std::string Base(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && IsSeparator(p.back())) p.remove_suffix(1);
    p.remove_prefix(VolumeNameLength(p));
    size_t i = p.size();
    while (i > 0 && !IsSeparator(p[i - 1])) --i;
    p.remove_prefix(i);
    // Reached when only separators or a volume were given, such as "C:\".
    if (p.empty()) return "\\";
    return std::string(p);
}

}  // namespace windows

// The result starts at the last dot of the final element and is a view into `p`, valid only as
// long as that text. "a.tar.gz" gives ".gz", "a.b/c" gives nothing.
std::string_view Extension(std::string_view p) {
    for (size_t i = p.size(); i > 0; --i) {
        char c = p[i - 1];
        if (c == '/' || c == '\\') break;
        if (c == '.') return p.substr(i - 1);
    }
    return {};
}

}  // namespace vorlin::util::path
