#pragma once
// Decoding the files the converting recipes write, with each format's reference library (libavif
// with its AV1 decoders, libjxl), to judge avifenc and cjxl by what they leave behind. Only the
// first picture is decoded, completely, and its pixel size comes back: the size as coded, before
// any orientation the file asks a viewer to apply (the input's orientation travels as metadata).
// Damaged or truncated content, or none at all, gives the library's error.
//
// The Windows build carries neither library (its tool folder has neither encoder): there both
// calls fail with kErrorNoConvertedDecoder.

#include <cstdint>
#include <span>

#include "vorlin/img/decode.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::img {

inline const Error kErrorNoConvertedDecoder =
    Error::New(ErrorKind::kUnsupported, "this build has no AVIF or JPEG XL decoder");

Result<PixelSize> DecodeAVIFSize(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});
Result<PixelSize> DecodeJXLSize(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

// The first picture of a WebP (libwebp: a still one, or an animation's first frame on its
// canvas), AVIF or JPEG XL file as 8-bit straight RGBA, for comparing a result with its original.
// Any other `format` is ErrorKind::kUnsupported.
Result<Raster> DecodeConverted(std::span<const uint8_t> bytes, ImageFormat format,
                               const DecodeLimits& limits = {});

}  // namespace vorlin::img
