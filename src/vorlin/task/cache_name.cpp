#include "vorlin/task/cache_name.hpp"

namespace vorlin::task {

std::string EncodeCacheName(std::string_view path) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((path.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= path.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(path[i]) << 16 |
                           static_cast<unsigned char>(path[i + 1]) << 8 |
                           static_cast<unsigned char>(path[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const size_t rest = path.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(path[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(path[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace vorlin::task
