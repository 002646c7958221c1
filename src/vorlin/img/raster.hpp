#pragma once
// An in-memory image: a width and height and the pixels in one of a fixed set of layouts. A plain
// value type; copying copies the pixels.
//
// Interleaved layouts keep rows tightly packed from the top left: sample s of pixel (x, y) is at
// pix[(y * width + x) * channels + s]. 16-bit samples are native integers, not byte pairs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace vorlin::img {

// One palette colour, straight (not premultiplied) alpha.
struct PaletteEntry {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const PaletteEntry&, const PaletteEntry&) = default;
};

// One index per pixel into `palette` (at most 256 entries; every index used is inside it).
struct IndexedPixels {
    std::vector<uint8_t> pix;
    std::vector<PaletteEntry> palette;
    friend bool operator==(const IndexedPixels&, const IndexedPixels&) = default;
};

struct Gray8Pixels {
    std::vector<uint8_t> pix;
    friend bool operator==(const Gray8Pixels&, const Gray8Pixels&) = default;
};

struct Gray16Pixels {
    std::vector<uint16_t> pix;
    friend bool operator==(const Gray16Pixels&, const Gray16Pixels&) = default;
};

// R, G, B, A per pixel.
struct RGBA8Pixels {
    std::vector<uint8_t> pix;
    bool premultiplied = false;
    friend bool operator==(const RGBA8Pixels&, const RGBA8Pixels&) = default;
};

struct RGBA16Pixels {
    std::vector<uint16_t> pix;
    bool premultiplied = false;
    friend bool operator==(const RGBA16Pixels&, const RGBA16Pixels&) = default;
};

// Chroma subsampling: how many luma pixels one chroma sample covers, across and down.
enum class Subsampling { k444, k422, k420, k440, k411, k410 };
unsigned HorizontalFactor(Subsampling s);
unsigned VerticalFactor(Subsampling s);

// Planar Y, Cb, Cr (full-range, as JFIF). Luma sample of (x, y) is y[row * yStride + x]; its
// chroma samples are cb/cr[(row / vf) * cStride + x / hf] with hf, vf the factors of `ratio`.
// Planes may be padded beyond the image (strides wider, extra rows).
struct YCbCrPixels {
    Subsampling ratio = Subsampling::k444;
    std::vector<uint8_t> y, cb, cr;
    size_t yStride = 0, cStride = 0;
    friend bool operator==(const YCbCrPixels&, const YCbCrPixels&) = default;
};

// C, M, Y, K per pixel; 0 means no ink, 255 full ink.
struct CMYKPixels {
    std::vector<uint8_t> pix;
    friend bool operator==(const CMYKPixels&, const CMYKPixels&) = default;
};

// The 16-bit R, G, B of one C, M, Y, K pixel (naive conversion, no colour profile): each colour
// is what its ink leaves of white, scaled by what black leaves.
inline std::array<uint16_t, 3> CMYKToRGB16(const uint8_t* cmyk) {
    const uint32_t white = 65535 - cmyk[3] * 257u;
    return {static_cast<uint16_t>((65535 - cmyk[0] * 257u) * white / 65535),
            static_cast<uint16_t>((65535 - cmyk[1] * 257u) * white / 65535),
            static_cast<uint16_t>((65535 - cmyk[2] * 257u) * white / 65535)};
}

struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    std::variant<IndexedPixels, Gray8Pixels, Gray16Pixels, RGBA8Pixels, RGBA16Pixels, YCbCrPixels,
                 CMYKPixels>
        pixels;
    friend bool operator==(const Raster&, const Raster&) = default;
};

// Whether the pixel storage matches width and height (sizes, strides, palette indices), so that
// code reading the raster stays inside its buffers.
bool IsConsistent(const Raster& r);

}  // namespace vorlin::img
