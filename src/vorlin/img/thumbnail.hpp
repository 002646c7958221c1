#pragma once
// The thumbnail of an image file: decoded (PNG, JPEG or GIF, told by content) and fitted into
// the 400 x 400 box. Images that already fit come back as decoded, not resampled.

#include <cstdint>
#include <span>
#include <string>

#include "vorlin/img/decode.hpp"
#include "vorlin/img/raster.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::img {

// Errors: the open's error when the file cannot be opened, "image: unknown format", or the
// decoder's error; never a partly decoded image.
Result<Raster> MakeThumbnail(const std::string& path);

// The same for content already in memory.
Result<Raster> ThumbnailFromBytes(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

}  // namespace vorlin::img
