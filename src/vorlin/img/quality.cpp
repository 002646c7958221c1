// Butteraugli through libjxl's public interface. Everything is decoded to 8-bit RGB on white
// first, so both sides reach the metric in one layout, whatever their files held.

#include "vorlin/img/quality.hpp"

#include <jxl/butteraugli.h>
#include <jxl/butteraugli_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "vorlin/img/decode.hpp"
#include "vorlin/img/decode_converted.hpp"
#include "vorlin/img/resample.hpp"
#include "vorlin/util/files.hpp"

namespace vorlin::img {
namespace {

// Picks the decoder by the content's first bytes, never by a file name. At most kSniffBytes are
// looked at, and the min keeps first() within a shorter buffer. Everything outside the three
// library formats goes to DecodeImage, unrecognised content too, so its error is the one the
// caller sees.
Result<Raster> DecodeAny(std::span<const uint8_t> bytes) {
    const ImageFormat format =
        protocol::SniffImageFormat(bytes.first(std::min(bytes.size(), protocol::kSniffBytes)));
    switch (format) {
        case ImageFormat::Webp:
        case ImageFormat::Avif:
        case ImageFormat::Jxl:
            return DecodeConverted(bytes, format);
        default:
            return DecodeImage(format, bytes);
    }
}

// Reads at most kMaxImageFileBytes. A decoding error gets the path in front, because a measurement
// handles two pictures and the decoder knows neither name.
Result<Raster> DecodeFile(const std::string& path) {
    auto [bytes, err] = util::ReadWholeFile(path, kMaxImageFileBytes);
    if (err) return {{}, err};
    auto decoded =
        DecodeAny(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (decoded.err) return {{}, decoded.err.WithText(path + ": " + decoded.err.Text())};
    return decoded;
}

// The screen brightness the figure is for, in nits: butteraugli_main's default, so that our
// figures and the reference tool's mean the same (the library's own default is 255).
constexpr float kViewingNits = 80;

// Rounds to the nearest 8-bit value: 32768 gives 8388607 / 65535 = 128, and 65535 gives 255. The
// largest sum, 16744192, fits 32 bits.
uint8_t To8(uint32_t v16) {
    return static_cast<uint8_t>((v16 * 255 + 32767) / 65535);
}

// Rounds before clamping, so 255.6 becomes 256 and then 255. The bounds are long because
// std::clamp needs the type that lround returns.
uint8_t Clamp8(double v) {
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// One sample over white: straight 8-bit colour with its alpha.
uint8_t OnWhite(uint32_t c, uint32_t a) {
    // Adding 127 rounds to nearest: c = 100 with a = 128 gives (12800 + 32385 + 127) / 255 = 177.
    // Alpha 255 returns c unchanged and alpha 0 gives 255.
    return static_cast<uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
}

// Chroma upsampled by linear interpolation between sample centres (what libjpeg's "fancy"
// upsampling does for the common 2x factors), then JFIF's YCbCr to RGB.
void YCbCrToRGB(const YCbCrPixels& p, uint32_t width, uint32_t height, uint8_t* out) {
    const unsigned hf = HorizontalFactor(p.ratio);
    const unsigned vf = VerticalFactor(p.ratio);
    // Chroma planes round up: a width of 5 at factor 2 has 3 chroma columns, the last serving one
    // pixel.
    const uint32_t cw = (width + hf - 1) / hf;
    const uint32_t ch = (height + vf - 1) / vf;
    // Splits a position into its two neighbouring samples and the weight t of the second. Clamping
    // repeats the edge samples outside the plane; at the last sample i1 equals i0 and t is 0, so
    // nothing past the end is read. count must be at least 1.
    const auto lerpAt = [](double pos, uint32_t count, uint32_t& i0, uint32_t& i1, double& t) {
        pos = std::clamp(pos, 0.0, static_cast<double>(count - 1));
        i0 = static_cast<uint32_t>(pos);
        i1 = std::min(i0 + 1, count - 1);
        t = pos - i0;
    };
    for (uint32_t y = 0; y < height; ++y) {
        uint32_t r0, r1;
        double ty;
        // Maps the centre of a pixel row to chroma rows. At factor 2, row 0 gives -0.25, clamped
        // to 0, and row 1 gives 0.25, a quarter of the way from sample 0 to 1. At factor 1 the
        // result is y itself, so nothing is blended.
        lerpAt((y + 0.5) / vf - 0.5, ch, r0, r1, ty);
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t c0, c1;
            double tx;
            lerpAt((x + 0.5) / hf - 0.5, cw, c0, c1, tx);
            // Blends along x in both chroma rows, then between the rows along y. Taking off 128
            // centres the value, so neutral chroma adds nothing to the luma below.
            const auto sample = [&](const std::vector<uint8_t>& plane) {
                const double top =
                    plane[r0 * p.cStride + c0] * (1 - tx) + plane[r0 * p.cStride + c1] * tx;
                const double bottom =
                    plane[r1 * p.cStride + c0] * (1 - tx) + plane[r1 * p.cStride + c1] * tx;
                return top * (1 - ty) + bottom * ty - 128.0;
            };
            const double luma = p.y[y * p.yStride + x];
            const double cb = sample(p.cb);
            const double cr = sample(p.cr);
            uint8_t* o = out + (size_t{y} * width + x) * 3;
            // Strong chroma can leave the 8-bit range, hence the clamp: luma 250 with cr 50 gives
            // 320.1, stored as 255.
            o[0] = Clamp8(luma + 1.402 * cr);
            o[1] = Clamp8(luma - 0.344136 * cb - 0.714136 * cr);
            o[2] = Clamp8(luma + 1.772 * cb);
        }
    }
}

// The raster as 8-bit RGB composited onto white.
std::vector<uint8_t> ToRGBOnWhite(const Raster& r) {
    const size_t n = size_t{r.width} * r.height;
    std::vector<uint8_t> out(n * 3);
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // The loop does not run for YCbCr: its pixels need neighbouring chroma samples, so the
            // whole picture is converted after the loop.
            for (size_t i = 0; i < n && !std::is_same_v<P, YCbCrPixels>; ++i) {
                uint8_t* o = &out[i * 3];
                if constexpr (std::is_same_v<P, IndexedPixels>) {
                    const PaletteEntry& e = p.palette[p.pix[i]];
                    o[0] = OnWhite(e.r, e.a), o[1] = OnWhite(e.g, e.a), o[2] = OnWhite(e.b, e.a);
                } else if constexpr (std::is_same_v<P, Gray8Pixels>) {
                    o[0] = o[1] = o[2] = p.pix[i];
                } else if constexpr (std::is_same_v<P, Gray16Pixels>) {
                    o[0] = o[1] = o[2] = To8(p.pix[i]);
                } else if constexpr (std::is_same_v<P, RGBA8Pixels>) {
                    const uint8_t* s = &p.pix[i * 4];
                    // Premultiplied colour already carries its alpha, so only white's share, 255 -
                    // alpha, is added: 50 at alpha 128 gives 177. The min holds samples larger
                    // than their alpha at 255.
                    for (int c = 0; c < 3; ++c)
                        o[c] = p.premultiplied
                                   ? static_cast<uint8_t>(std::min(255, s[c] + 255 - s[3]))
                                   : OnWhite(s[c], s[3]);
                } else if constexpr (std::is_same_v<P, RGBA16Pixels>) {
                    const uint16_t* s = &p.pix[i * 4];
                    for (int c = 0; c < 3; ++c) {
                        // Straight colour is multiplied by its alpha first, so both kinds share
                        // the line below. The 64-bit operand keeps the product out of int, to
                        // which two 16-bit samples would be promoted and which 65535 * 65535
                        // overflows.
                        const uint32_t premultiplied =
                            p.premultiplied ? s[c] : (uint64_t{s[c]} * s[3] + 32767) / 65535;
                        // White is added at 16 bits and the sum reduced once, so the picture is
                        // not rounded to 8 bits before compositing.
                        o[c] = To8(std::min<uint32_t>(65535, premultiplied + 65535 - s[3]));
                    }
                } else if constexpr (std::is_same_v<P, CMYKPixels>) {
                    const auto rgb = CMYKToRGB16(&p.pix[i * 4]);
                    for (int c = 0; c < 3; ++c) o[c] = To8(rgb[c]);
                }
            }
            if constexpr (std::is_same_v<P, YCbCrPixels>)
                YCbCrToRGB(p, r.width, r.height, out.data());
        },
        r.pixels);
    return out;
}

// The size that keeps the aspect and holds at most maxPixels.
Size FitInPixels(uint32_t width, uint32_t height, uint64_t maxPixels) {
    // The square root spreads the reduction over both sides: 8000x6000 against 16777216 pixels
    // gives a scale of about 0.5912 and a size of 4729x3547. Starting the product with a double
    // avoids 32-bit wrap-around.
    const double scale = std::sqrt(static_cast<double>(maxPixels) / (double{1} * width * height));
    Size size{std::max(1u, static_cast<uint32_t>(width * scale)),
              std::max(1u, static_cast<uint32_t>(height * scale))};
    // Needed when a side was raised to 1: 1x1000 with a limit of 100 starts as 1x316, and the
    // height then drops to 100. maxPixels must be at least 1, since neither side goes below 1.
    while (uint64_t{size.width} * size.height > maxPixels) {
        size.width = std::max(1u, size.width - 1);
        size.height = std::max(1u, size.height - 1);
    }
    return size;
}

}  // namespace

Result<QualityReference> QualityReference::Load(const std::string& originalPath,
                                                const MeasureOptions& options) {
    auto original = DecodeFile(originalPath);
    if (original.err) return {{}, original.err};
    QualityReference ref;
    ref.options_ = options;
    Raster& a = original.value;
    // Taken before any scaling, because Measure compares a result's own dimensions with these.
    ref.width_ = a.width;
    ref.height_ = a.height;
    // The product is formed in 64 bits, as two 32-bit sides can exceed 32. A picture exactly at
    // the limit is not scaled.
    if (uint64_t{a.width} * a.height > options.maxPixels) {
        const Size to = FitInPixels(a.width, a.height, options.maxPixels);
        auto scaled = Resample(a, to.width, to.height, options.threads);
        if (scaled.err) return {{}, scaled.err};
        a = std::move(scaled.value);
    }
    ref.rgbWidth_ = a.width;
    ref.rgbHeight_ = a.height;
    ref.rgb_ = ToRGBOnWhite(a);
    return {std::move(ref), {}};
}

// Brings the result to the layout and size of the stored original, then runs the metric. The
// reference is only read and the metric's objects are made anew in each call, so one reference
// serves many results.
Result<Quality> QualityReference::Measure(const std::string& resultPath) const {
    auto result = DecodeFile(resultPath);
    if (result.err) return {{}, result.err};
    Raster& b = result.value;
    // Checked before scaling; afterwards both sides would have the reference's size and a mismatch
    // would go unnoticed.
    if (width_ != b.width || height_ != b.height) {
        return {{},
                Error::New(ErrorKind::kInvalid,
                           "quality: the pictures differ in size (" + std::to_string(width_) + "x" +
                               std::to_string(height_) + " and " + std::to_string(b.width) + "x" +
                               std::to_string(b.height) + ")")};
    }
    Quality quality;
    // Load scaled the original, so the result goes to exactly that size through the same
    // resampler; the metric needs equal dimensions.
    if (rgbWidth_ != width_ || rgbHeight_ != height_) {
        auto scaled = Resample(b, rgbWidth_, rgbHeight_, options_.threads);
        if (scaled.err) return {{}, scaled.err};
        b = std::move(scaled.value);
        quality.scaled = true;
    }
    const std::vector<uint8_t> rgbB = ToRGBOnWhite(b);

    JxlButteraugliApiPtr api(JxlButteraugliApiCreate(nullptr));
    if (!api) return {{}, Error::New(ErrorKind::kLimit, "butteraugli: out of memory")};
    JxlButteraugliApiSetIntensityTarget(api.get(), kViewingNits);
    // Without a runner the metric runs on the calling thread alone.
    JxlThreadParallelRunnerPtr runner;
    // The runner is declared outside this block because the metric still uses it in the compute
    // call below.
    if (options_.threads > 1) {
        runner = JxlThreadParallelRunnerMake(nullptr, options_.threads);
        if (!runner) return {{}, Error::New(ErrorKind::kLimit, "butteraugli: no threads")};
        JxlButteraugliApiSetParallelRunner(api.get(), JxlThreadParallelRunner, runner.get());
    }
    // Three 8-bit channels with no row padding (alignment 0), which is how ToRGBOnWhite packs its
    // pixels. Byte order has no effect on single-byte samples.
    const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlButteraugliResultPtr measured(JxlButteraugliCompute(api.get(), rgbWidth_, rgbHeight_,
                                                           &format, rgb_.data(), rgb_.size(),
                                                           &format, rgbB.data(), rgbB.size()));
    if (!measured) return {{}, Error::New(ErrorKind::kIo, "butteraugli: measurement failed")};
    // The maximum over the picture, so one badly damaged spot decides the figure however good the
    // rest is.
    quality.distance = JxlButteraugliResultGetMaxDistance(measured.get());
    return {quality, {}};
}

// For a single pair. With several results for one original, keep a QualityReference, as each call
// here decodes the original again.
Result<Quality> MeasureQuality(const std::string& originalPath, const std::string& resultPath,
                               const MeasureOptions& options) {
    auto reference = QualityReference::Load(originalPath, options);
    if (reference.err) return {{}, reference.err};
    return reference.value.Measure(resultPath);
}

bool CanMeasureQuality() {
    return true;
}

}  // namespace vorlin::img
