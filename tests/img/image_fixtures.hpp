#pragma once
// Small image files made in memory with the reference encoders (libpng, libjpeg, giflib), so
// that every decoder case has a fixture whose exact content the test controls.

#include <cstdint>
#include <string>
#include <vector>

#include "vorlin/img/raster.hpp"

namespace vorlin::img::fixtures {

struct PngParams {
    uint32_t width = 1, height = 1;
    int colorType = 0;  // PNG_COLOR_TYPE_*
    int depth = 8;
    // Rows as PNG stores them (packed low depths, big-endian 16-bit), height * rowBytes.
    std::vector<uint8_t> data = {};
    std::vector<PaletteEntry> palette = {};  // PLTE (colour type 3); alphas go to tRNS when not 255
    int trnsGray = -1;                       // grey sample made transparent by tRNS (colour type 0)
    bool interlace = false;
};
std::string EncodePng(const PngParams& params);

struct JpegParams {
    enum class Kind { YCbCr, Gray, RGB, CMYK };
    Kind kind = Kind::YCbCr;
    uint32_t width = 1, height = 1;
    int hSamp = 2, vSamp = 2;  // luma sampling factors (YCbCr)
    // Input samples: RGB triplets (YCbCr, RGB), grey, or CMYK quadruplets as stored in the file.
    std::vector<uint8_t> data = {};
    int quality = 95;
    bool progressive = false;
};
std::string EncodeJpeg(const JpegParams& params);

struct GifFrame {
    uint16_t left = 0, top = 0, width = 1, height = 1;
    std::vector<uint8_t> pix = {};
    std::vector<PaletteEntry> localMap = {};  // empty: the global map applies
    int transparent = -1;                     // written in a graphics control block when >= 0
    bool interlace = false;
};
std::string EncodeGif(uint16_t screenWidth, uint16_t screenHeight,
                      const std::vector<PaletteEntry>& globalMap,
                      const std::vector<GifFrame>& frames);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> Noise(size_t n, uint32_t seed);

}  // namespace vorlin::img::fixtures
