// The Windows build: no libavif or libjxl (see decode_converted.hpp).

#include "vorlin/img/decode_converted.hpp"

namespace vorlin::img {

Result<PixelSize> DecodeAVIFSize(std::span<const uint8_t>, const DecodeLimits&) {
    return {{}, kErrorNoConvertedDecoder};
}

Result<PixelSize> DecodeJXLSize(std::span<const uint8_t>, const DecodeLimits&) {
    return {{}, kErrorNoConvertedDecoder};
}

Result<Raster> DecodeConverted(std::span<const uint8_t>, ImageFormat, const DecodeLimits&) {
    return {{}, kErrorNoConvertedDecoder};
}

}  // namespace vorlin::img
