#include "vorlin/img/decode.hpp"

#include <cstring>

namespace vorlin::img {

ImageFormat DetectFormat(std::span<const uint8_t> b) {
    static constexpr uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (b.size() >= 8 && std::memcmp(b.data(), kPNG, 8) == 0) return ImageFormat::PNG;
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return ImageFormat::JPEG;
    if (b.size() >= 6 && std::memcmp(b.data(), "GIF8", 4) == 0 && b[5] == 'a') {
        return ImageFormat::GIF;
    }
    return ImageFormat::Unknown;
}

Result<Raster> DecodeImage(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    switch (DetectFormat(bytes)) {
        case ImageFormat::PNG:
            return DecodePNG(bytes, limits);
        case ImageFormat::JPEG:
            return DecodeJPEG(bytes, limits);
        case ImageFormat::GIF:
            return DecodeGIF(bytes, limits);
        case ImageFormat::Unknown:
            break;
    }
    return {{}, ErrorUnknownFormat};
}

}  // namespace vorlin::img
