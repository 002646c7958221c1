#pragma once
// Fitting into the thumbnail box, and the fixed-point Mitchell-Netravali resampler.
//
// Resampling is exact integer arithmetic on weights computed once per pass: the result depends
// only on the source and the target size, never on how the work is split between threads.

#include <cstdint>
#include <vector>

#include "vorlin/img/raster.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::img {

inline constexpr uint32_t kThumbnailBox = 400;

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// The size of a width x height image fitted into the thumbnail box with truncating unsigned
// arithmetic, width first. Returns the size unchanged when it already fits.
Size FitInBox(uint32_t width, uint32_t height);

// The filter kernel (B = C = 1/3) as evaluated for the weights.
double MitchellNetravali(double x);

// The weights of one pass that makes `outputs` samples at scale factor `scale` (source length /
// output length): output j reads source samples first[j] .. first[j] + taps - 1 (before edge
// clamping) with weights[j * taps + i]. Fixed point x256 for 8-bit samples, x65536 for 16-bit.
struct PassWeights {
    uint32_t taps = 0;
    std::vector<int64_t> first;
    std::vector<int32_t> weights;
};
PassWeights ComputeWeights(double scale, uint32_t outputs, bool sixteenBit);

// Resamples `src` to width x height (both at least 1). The layout of the result:
// grey stays grey of its depth; RGBA becomes premultiplied RGBA of its depth; YCbCr becomes
// YCbCr 4:4:4; indexed and CMYK become 16-bit premultiplied RGBA. `bands` is the number of bands
// each pass is cut into (0: one per logical processor); it never changes the result.
Result<Raster> Resample(const Raster& src, uint32_t width, uint32_t height, unsigned bands = 0);

}  // namespace vorlin::img
