/*
 * Builds the address that opens the page with its token and starting options in the part after
 * "#". PageAddress adds one name and value after the other, each value passing through
 * PercentEncode.
 */
#include "cli/page.hpp"

#include "vorlin/protocol/wire.hpp"

namespace vorlin::cli {

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // A plain char may be signed, and a byte such as C3 would then give a negative index into
        // kHex. "é" becomes "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string PageAddress(std::string_view serverUrl, std::string_view token,
                        const PageDefaults& defaults) {
    namespace fragment = protocol::fragment;
    std::string address(serverUrl);
    while (!address.empty() && address.back() == '/') address.pop_back();
    address += protocol::route::kPageRoot;
    const auto add = [&address](std::string_view name, std::string_view value) {
        // The page root ends in "/", so the first pair gets "#". Later ones get "&", since an
        // encoded value holds no "/".
        address += address.back() == '/' ? '#' : '&';
        address += name;
        address += '=';
        address += PercentEncode(value);
    };
    // Browsers do not send the part after "#" with a request.
    add(fragment::kToken, token);
    if (!defaults.outDir.empty()) add(fragment::kOut, defaults.outDir);
    if (!defaults.format.empty()) add(fragment::kFormat, defaults.format);
    if (defaults.keepDates) add(fragment::kKeepDates, "1");
    return address;
}

}  // namespace vorlin::cli
