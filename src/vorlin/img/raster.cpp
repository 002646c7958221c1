/*
 * Gives the chroma subsampling factors and checks that a raster's buffers agree with its stated
 * size. The check visits whichever pixel layout the raster holds: packed layouts must match
 * exactly, while planes may be larger than needed. It reads the chroma factors to work out how
 * large the Cb and Cr planes must be.
 */
#include "vorlin/img/raster.hpp"

#include <algorithm>

namespace vorlin::img {

unsigned HorizontalFactor(Subsampling s) {
    switch (s) {
        case Subsampling::k444:
        case Subsampling::k440:
            return 1;
        case Subsampling::k422:
        case Subsampling::k420:
            return 2;
        case Subsampling::k411:
        case Subsampling::k410:
            return 4;
    }
    // Reached only by a value outside the enumerators; 1 keeps the factor usable as a divisor.
    return 1;
}

unsigned VerticalFactor(Subsampling s) {
    switch (s) {
        case Subsampling::k444:
        case Subsampling::k422:
        case Subsampling::k411:
            return 1;
        case Subsampling::k420:
        case Subsampling::k440:
        case Subsampling::k410:
            return 2;
    }
    return 1;
}

namespace {

// A plane of `rows` rows of `width` samples, `stride` apart, fits in `size` samples.
bool PlaneFits(size_t size, size_t stride, size_t width, size_t rows) {
    if (rows == 0 || width == 0) return true;
    // The last row needs no padding after it: stride 16, width 10 and 3 rows need 16 * 2 + 10 = 42
    // samples.
    return stride >= width && size >= stride * (rows - 1) + width;
}

}  // namespace

bool IsConsistent(const Raster& r) {
    const size_t n = size_t{r.width} * r.height;
    return std::visit(
        [&](const auto& p) -> bool {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, IndexedPixels>) {
                if (p.pix.size() != n || p.palette.empty() || p.palette.size() > 256) return false;
                // An empty picture has no largest element to read, so 0 stands in, which the
                // non-empty palette accepts. With 4 colours, index 3 passes and 4 fails.
                const uint8_t top = n ? *std::max_element(p.pix.begin(), p.pix.end()) : 0;
                return top < p.palette.size();
            } else if constexpr (std::is_same_v<P, Gray8Pixels> ||
                                 std::is_same_v<P, Gray16Pixels>) {
                return p.pix.size() == n;
            } else if constexpr (std::is_same_v<P, YCbCrPixels>) {
                const size_t hf = HorizontalFactor(p.ratio), vf = VerticalFactor(p.ratio);
                const size_t cw = (r.width + hf - 1) / hf, ch = (r.height + vf - 1) / vf;
                return PlaneFits(p.y.size(), p.yStride, r.width, r.height) &&
                       PlaneFits(p.cb.size(), p.cStride, cw, ch) &&
                       PlaneFits(p.cr.size(), p.cStride, cw, ch);
            } else {
                return p.pix.size() == n * 4;
            }
        },
        r.pixels);
}

}  // namespace vorlin::img
