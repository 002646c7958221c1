#pragma once
// Decoding PNG, JPEG and GIF content held in memory into a Raster. The format is the one sniffer's
// (protocol::SniffImageFormat), told by the leading bytes only, or the caller's when it has
// detected it already. Damaged or truncated content gives the decoder's error and no raster.
//
// Layouts produced:
//   PNG  indexed -> indexed; grey of 1-8 bits without tRNS -> 8-bit grey; 16-bit grey without
//        tRNS -> 16-bit grey; anything else -> straight RGBA of the file's depth (8 or 16).
//        Out-of-palette indices extend the palette with opaque black entries.
//   JPEG colour -> planar YCbCr keeping the file's chroma subsampling (unusual sampling factors
//        come out as 4:4:4 by repeating chroma samples); grey -> 8-bit grey; RGB-coded -> 8-bit
//        RGBA; four-channel -> CMYK (Adobe files store inverted CMYK; it is turned back, so 0 is
//        always no ink). A warning that image data is missing or corrupt counts as an error.
//   GIF  the first frame only, at its own rectangle, as indexed with the frame's (or else the
//        global) colour map and the transparent entry of its graphics control block.

#include <cstdint>
#include <functional>
#include <span>

#include "vorlin/img/raster.hpp"
#include "vorlin/protocol/image_format.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::img {

using protocol::ImageFormat;

// Content that is none of the three formats; one process-wide value, told apart by identity.
inline const Error kErrorUnknownFormat =
    Error::New(ErrorKind::kUnsupported, "image: unknown format");

// The largest image file read whole into memory, to decode it or to look into it.
inline constexpr uint64_t kMaxImageFileBytes = uint64_t{1} << 30;

// What a decode will hold at most, known once the header is read: the raster and the decoder's
// own buffers.
struct DecodeNeeds {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytes = 0;
};

// Bounds what one decode may allocate, so that a small damaged file cannot ask for gigabytes.
struct DecodeLimits {
    // Largest width x height accepted; bigger images give an error before pixels are allocated.
    uint64_t maxPixels = uint64_t{1} << 27;
    // Asked, when set, once the header is read and before the pixels are allocated; an error it
    // returns ends the decode with that error. Where decodes share a memory budget, it reserves.
    std::function<Error(const DecodeNeeds&)> reserve = {};
};

// For the decoders: asks `limits.reserve`, when there is one.
inline Error ReserveForDecode(const DecodeLimits& limits, const DecodeNeeds& needs) {
    return limits.reserve ? limits.reserve(needs) : Error{};
}

// Content of the format `format` (as detected by the caller); a format other than the three gives
// kErrorUnknownFormat.
Result<Raster> DecodeImage(ImageFormat format, std::span<const uint8_t> bytes,
                           const DecodeLimits& limits = {});
// The same, the format sniffed from the content's leading bytes.
Result<Raster> DecodeImage(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

// Per format; each expects content of its own format.
Result<Raster> DecodePNG(std::span<const uint8_t> bytes, const DecodeLimits& limits);
Result<Raster> DecodeJPEG(std::span<const uint8_t> bytes, const DecodeLimits& limits);
Result<Raster> DecodeGIF(std::span<const uint8_t> bytes, const DecodeLimits& limits);

// Width and height in pixels.
struct PixelSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// A GIF's logical screen, the canvas its frames are drawn on (a frame may be smaller), from its
// header alone.
Result<PixelSize> ReadGIFScreen(std::span<const uint8_t> bytes);

// Whether GIF content holds more than one frame. Frames are stepped over without decoding; the
// walk stops at the second one. Damaged content up to there gives giflib's error.
Result<bool> IsAnimatedGIF(std::span<const uint8_t> bytes);

}  // namespace vorlin::img
