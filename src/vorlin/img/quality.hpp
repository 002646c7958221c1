#pragma once
// How far a compression's result is from its original, as one figure: the butteraugli distance
// (libjxl's perceptual metric; below about 1.0 most people see no difference, 2 to 3 is visibly
// different). Both files are decoded to 8-bit RGBA: PNG, JPEG and GIF by our own decoders, WebP by
// libwebp, AVIF by libavif, JPEG XL by libjxl.
//
// What is compared:
//  - Alpha: both pictures are composited onto white before measuring. The metric knows no alpha,
//    and compositing both on the same background makes a change visible only where it shows on a
//    page; white is the background most viewers and pages put behind a picture. Colours under
//    fully transparent pixels therefore never count.
//  - Colour profiles: both sides are measured as stored, taken as sRGB; an embedded ICC profile is
//    not applied. The results of our recipes carry the original's profile along, so both sides
//    are in the same space and the stored values compare like for like.
//  - Animated GIF: the first frame only (as our decoder gives it, on its own rectangle).
//  - Size: pictures of different dimensions are not comparable (kInvalid). Above `maxPixels`
//    both are first scaled down, alike, with our own resampler to fit, and the result says so.
//  - An undecodable side gives that decoder's error (kCorrupt for damaged content, kUnsupported
//    for a format none of the decoders reads); never a crash.
//
// The Windows build has no libjxl: there every measurement fails with kUnsupported.

#include <cstdint>
#include <string>
#include <vector>

#include "vorlin/util/error.hpp"

namespace vorlin::img {

// Bounds the memory a measurement uses: the metric keeps a few dozen floats per pixel.
inline constexpr uint64_t kMaxMeasuredPixels = uint64_t{1} << 24;  // 16 Mpx

struct Quality {
    // Butteraugli's max-norm distance, the first figure butteraugli_main prints.
    double distance = 0;
    // Both pictures were scaled down to fit the pixel limit before measuring.
    bool scaled = false;
};

struct MeasureOptions {
    // Threads the metric may use; 1 runs it on the calling thread alone.
    unsigned threads = 1;
    uint64_t maxPixels = kMaxMeasuredPixels;
};

Result<Quality> MeasureQuality(const std::string& originalPath, const std::string& resultPath,
                               const MeasureOptions& options = {});

// An original decoded once and kept ready for the metric, so that many results (the candidates
// of a quality search) are measured against it without decoding it again. Measure gives what
// MeasureQuality gives for the same pair.
class QualityReference {
  public:
    static Result<QualityReference> Load(const std::string& originalPath,
                                         const MeasureOptions& options = {});
    Result<Quality> Measure(const std::string& resultPath) const;

  private:
    MeasureOptions options_;
    uint32_t width_ = 0, height_ = 0;        // as decoded
    uint32_t rgbWidth_ = 0, rgbHeight_ = 0;  // as measured (scaled down above the limit)
    std::vector<uint8_t> rgb_;               // 8-bit RGB on white, rgbWidth_ x rgbHeight_
};

// False in a build without the metric (Windows), where every measurement fails.
bool CanMeasureQuality();

}  // namespace vorlin::img
