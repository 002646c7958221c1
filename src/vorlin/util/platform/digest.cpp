/*
 * Hashes a whole string in one go through Digest, and spells raw bytes as hexadecimal text.
 */
#include "vorlin/util/platform/digest.hpp"

namespace vorlin::platform {

std::string DigestOf(DigestKind kind, std::string_view bytes) {
    Digest d(kind);
    d.Update(bytes);
    return d.Finish();
}

std::string Hex(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(raw.size() * 2);
    for (char c : raw) {
        // A negative char would index before kHex; as unsigned, byte 0xAF gives "af".
        const auto b = static_cast<unsigned char>(c);
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return hex;
}

}  // namespace vorlin::platform
