#pragma once
// Sample images for the tool tests and the tools bench: photo-like, flat, noise and animated
// content made in memory, deterministic (the same call gives the same bytes). JPEG and GIF go
// through the shared test encoders; PNG is written here because the optimisers need room to win
// (weak compression, as many editors write) and because the colour-profile choice needs an sRGB
// chunk.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlin::testing {

// A photo-like RGB PNG (smooth gradients with grain); with an sRGB chunk when `srgbChunk`.
std::string MakePhotoPng(int width, int height, bool srgbChunk);
// An RGB PNG of pure noise: no palette of 256 colours comes near it.
std::string MakeNoisePng(int width, int height);
// A flat RGBA PNG: a few rectangles of solid colour on a transparent ground.
std::string MakeFlatPng(int width, int height);
// A photo-like JPEG at `quality`.
std::string MakeJpeg(int width, int height, int quality);
// An animated GIF89a of `frames` frames, each with its own 256-colour palette of grain.
std::string MakeGif(int width, int height, int frames);

// Whether `bytes` decode whole with the server's own decoder (the first frame of a GIF), and to
// what size.
struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::string error;
};
Decoded DecodeSample(const std::string& bytes);
// Success when `bytes` decode (as DecodeSample) to exactly width x height; the failure says why.
// Inline, so that programs without GoogleTest can use the rest of this header.
inline ::testing::AssertionResult DecodesAs(const std::string& bytes, int width, int height) {
    const Decoded d = DecodeSample(bytes);
    if (!d.ok) return ::testing::AssertionFailure() << "does not decode: " << d.error;
    if (d.width != width || d.height != height)
        return ::testing::AssertionFailure()
               << "decodes as " << d.width << "x" << d.height << ", not " << width << "x" << height;
    return ::testing::AssertionSuccess();
}

// The pixels of a PNG (libpng) or of a GIF's first frame (the server's decoder) as 8-bit RGBA,
// row by row; empty when the bytes do not decode.
std::vector<std::uint8_t> RgbaPixels(const std::string& bytes);

}  // namespace vorlin::testing
