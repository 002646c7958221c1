/*
 * Hands image content to the decoder of its format, which the caller names or the leading bytes
 * tell.
 */
#include "vorlin/img/decode.hpp"

namespace vorlin::img {

Result<Raster> DecodeImage(ImageFormat format, std::span<const uint8_t> bytes,
                           const DecodeLimits& limits) {
    switch (format) {
        case ImageFormat::Png:
            return DecodePNG(bytes, limits);
        case ImageFormat::Jpeg:
            return DecodeJPEG(bytes, limits);
        case ImageFormat::Gif:
            return DecodeGIF(bytes, limits);
        default:
            break;
    }
    // Sniffed content of no supported format ends here as well, with an empty raster beside the
    // error.
    return {{}, kErrorUnknownFormat};
}

Result<Raster> DecodeImage(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
    return DecodeImage(protocol::SniffImageFormat(bytes), bytes, limits);
}

}  // namespace vorlin::img
