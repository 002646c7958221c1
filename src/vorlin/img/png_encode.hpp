#pragma once
// Encodes a Raster as a complete PNG file in memory.
//
// Chunks: signature, IHDR, PLTE and tRNS (indexed only), IDAT, IEND; nothing else. Colour type
// and depth follow the layout: indexed -> 3 (8-bit indices); grey -> 0 of its depth; 8-bit RGBA
// -> 2 when every pixel is opaque, else 6 with straight alpha (8-bit); every other layout
// (16-bit RGBA, YCbCr, CMYK) -> 2 or 6 in the same way at 16 bits. The image data is one zlib
// stream at level 6 in IDAT chunks of at most 32768 bytes. Rows of an indexed image are not
// filtered; other rows take the filter whose output bytes, read as signed, have the smallest sum
// of magnitudes, trying Up, Paeth, None, Sub, Average and switching only on a strictly smaller sum.

#include <string>

#include "vorlin/img/raster.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::img {

Result<std::string> PNGImageToBytes(const Raster& image);

}  // namespace vorlin::img
