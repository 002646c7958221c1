#pragma once
// Small images made in memory for tests and benches, and decoders that tell whether a file still
// holds a whole image. Deterministic: the same call gives the same bytes.

#include <string>

namespace vorlin::testing {

// A photo-like RGB PNG (smooth gradients with grain); with an sRGB chunk when `srgbChunk`.
std::string MakePhotoPng(int width, int height, bool srgbChunk);
// An RGB PNG of pure noise: no palette of 256 colours comes near it.
std::string MakeNoisePng(int width, int height);
// A flat RGBA PNG: a few rectangles of solid colour on a transparent ground.
std::string MakeFlatPng(int width, int height);
// A photo-like baseline JPEG at `quality`.
std::string MakeJpeg(int width, int height, int quality);
// An animated GIF89a of `frames` frames, each with its own 256-colour palette of grain.
std::string MakeGif(int width, int height, int frames);

struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::string error;
};
Decoded DecodePng(const std::string& bytes);
Decoded DecodeJpeg(const std::string& bytes);
Decoded DecodeGif(const std::string& bytes);

}  // namespace vorlin::testing
