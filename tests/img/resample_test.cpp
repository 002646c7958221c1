/*
 * Tests the downscaler from box fitting and filter weights up to whole rasters. Small cases use
 * numbers worked out by hand; larger ones compare Resample with a slow reference built from
 * ReferencePass and ReferencePlane. The reference takes its weights from ComputeWeights, so it
 * checks how weights are applied, not the weights themselves; the Weights and Kernel tests pin
 * those. Formats other than plain grey are reduced to single planes, premultiplied where needed,
 * before the comparison. Inputs are hand-written or come from Noise with fixed seeds.
 */
#include "vorlin/img/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "image_fixtures.hpp"

namespace vorlin::img {
namespace {

using fixtures::Noise;

// The expected sizes show two truncating steps, width first. 500x1000 becomes 400x800, then
// 200x400. 999x1000 becomes 400x400, because 1000 * 400 / 999 truncates to 400 and the height then
// already fits; one common scale factor would give a width of 399. A side that would truncate to 0
// is held at 1, as 4000x3 shows, and an image inside the box is not enlarged.
TEST(FitInBox, TruncatingWidthThenHeight) {
    struct Case {
        uint32_t w, h, ew, eh;
    };
    const Case cases[] = {
        {400, 400, 400, 400},  {400, 10, 400, 10},    {1, 1, 1, 1},         {1000, 500, 400, 200},
        {500, 1000, 200, 400}, {300, 1000, 120, 400}, {401, 401, 400, 400}, {1201, 1200, 400, 399},
        {999, 1000, 400, 400}, {4000, 3, 400, 1},     {3, 4000, 1, 400},    {6000, 4000, 400, 266},
        {100000, 1, 400, 1},   {1, 100000, 1, 400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FitInBox(c.w, c.h), (Size{c.ew, c.eh})) << c.w << "x" << c.h;
    }
}

TEST(Weights, FixedPointAsHandComputed) {
    // s = 2: taps 8, f = 0.5, c = 0.5, first = -3, t = 3.5; K at 1.75, 1.25, 0.75, 0.25, ...
    PassWeights w8 = ComputeWeights(2.0, 1, false);
    EXPECT_EQ(w8.taps, 8u);
    EXPECT_EQ(w8.first, (std::vector<int64_t>{-3}));
    // Products are cut toward zero: K(0.25) is about 0.7821, times 256 is 200.2, stored as 200.
    // K(1.25) is exactly -3/128, which would give -6 here and -1536 below, yet -5 and -1535 are
    // expected. These entries thus depend on the double falling just short of the exact value, so
    // even reordering the kernel's arithmetic can change them.
    EXPECT_EQ(w8.weights, (std::vector<int32_t>{-3, -5, 65, 200, 200, 65, -5, -3}));
    PassWeights w16 = ComputeWeights(2.0, 1, true);
    EXPECT_EQ(w16.weights,
              (std::vector<int32_t>{-967, -1535, 16782, 51256, 51256, 16782, -1535, -967}));
    // s = 1.5: taps 8; the outer weights truncate to 0.
    PassWeights w = ComputeWeights(1.5, 2, false);
    // The two output centres lie at 0.5 * 1.5 - 0.5 = 0.25 and 1.5 * 1.5 - 0.5 = 1.75 in source
    // pixels. A window of 8 taps starts three before the floor of its centre, hence -3 and -2. The
    // start is not clamped to the image; whoever applies the weights must do that.
    EXPECT_EQ(w.first, (std::vector<int64_t>{-3, -2}));
    // One row of taps per output pixel, stored back to back. The two centres are mirror images
    // within three source pixels, so the second row is the first one reversed.
    EXPECT_EQ(w.weights, (std::vector<int32_t>{0, -8, 44, 214, 136, -1, -1, 0, 0, -1, -1, 136, 214,
                                               44, -8, 0}));
    // Scale 1 keeps four taps.
    EXPECT_EQ(ComputeWeights(1.0, 3, false).taps, 4u);
}

// The values are those for B = C = 1/3. A tolerance of 0 asks for exact symmetry, and the negative
// value at 1.5 is the lobe that makes clamping of results necessary. Beyond a distance of 2 the
// kernel must be exactly 0.
TEST(Kernel, MitchellNetravaliShape) {
    EXPECT_NEAR(MitchellNetravali(0), 8.0 / 9, 1e-9);
    EXPECT_NEAR(MitchellNetravali(1), 1.0 / 18, 1e-9);
    EXPECT_NEAR(MitchellNetravali(-1.5), MitchellNetravali(1.5), 0);
    EXPECT_LT(MitchellNetravali(1.5), 0);
    EXPECT_EQ(MitchellNetravali(2.0001), 0);
}

// Does not check that pix holds w * h samples; the rejection test relies on that to build a short
// raster.
Raster Gray8(uint32_t w, uint32_t h, std::vector<uint8_t> pix) {
    return Raster{w, h, Gray8Pixels{std::move(pix)}};
}

TEST(Resample, HandComputedEdges) {
    struct Case {
        const char* name;
        Raster src;
        uint32_t w, h;
        std::vector<uint8_t> expect;
    };
    // At scale 2 the second output reads taps -1 to 6. Those on the bright half weigh 65 - 5 - 3 =
    // 57 of 514, and 255 * 57 / 514 truncates to 28. The first output has only a -3 on the bright
    // side and goes below 0, the last has 517 of 514 and goes above 255, so both ends also test
    // clamping.
    const std::vector<uint8_t> step = {0, 0, 0, 0, 255, 255, 255, 255};
    // In the three to two case, edge clamping gathers the first output's weights into 250, 136 and
    // -2, which sum to 384. Then (10 * 250 + 200 * 136 - 30 * 2) / 384 = 77.19, stored as 77. The
    // second output has the same weights mirrored: (-20 + 27200 + 7500) / 384 = 90.3, stored as
    // 90.
    const Case cases[] = {
        // (255 * (200 + 65 - 5 - 3)) / 514 = 127.5, truncated.
        {"two pixels", Gray8(2, 1, {0, 255}), 1, 1, {127}},
        {"step along x", Gray8(8, 1, step), 4, 1, {0, 28, 226, 255}},
        {"step along y", Gray8(1, 8, step), 1, 4, {0, 28, 226, 255}},
        {"three to two", Gray8(3, 1, {10, 200, 30}), 2, 1, {77, 90}},
    };
    for (const Case& c : cases) {
        auto r = Resample(c.src, c.w, c.h, 1);
        ASSERT_FALSE(r.err) << c.name;
        EXPECT_EQ(std::get<Gray8Pixels>(r.value.pixels).pix, c.expect) << c.name;
    }
    // The same step with the finer weights, which sum to 131072: 65535 * (16782 - 1535 - 967) /
    // 131072 = 7139.9, truncated to 7139. Scaling up the 8-bit answer would give 28 * 257 = 7196,
    // so this catches 16-bit data run through 8-bit weights.
    Raster g16{8, 1, Gray16Pixels{{0, 0, 0, 0, 65535, 65535, 65535, 65535}}};
    auto r = Resample(g16, 4, 1, 1);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::get<Gray16Pixels>(r.value.pixels).pix,
              (std::vector<uint16_t>{0, 7139, 58395, 65535}));
}

// The rules written out plainly: per tap clamping, no merged weights, no padding. The resampler
// must agree with it sample for sample.
template <typename T>
std::vector<T> ReferencePass(const std::vector<T>& src, size_t lines, size_t L, size_t n) {
    constexpr bool k16 = sizeof(T) == 2;
    const PassWeights pw =
        ComputeWeights(static_cast<double>(L) / n, static_cast<uint32_t>(n), k16);
    std::vector<T> out(lines * n);
    for (size_t line = 0; line < lines; ++line) {
        for (size_t j = 0; j < n; ++j) {
            // 64-bit sums cannot overflow here: a 16-bit sample times a 16-bit fixed-point weight
            // already passes the 32-bit range.
            int64_t acc = 0, total = 0;
            for (uint32_t i = 0; i < pw.taps; ++i) {
                const int64_t w = pw.weights[j * pw.taps + i];
                if (w == 0) continue;
                // Taps outside the line repeat its first or last sample instead of being dropped,
                // so the edge pixel collects their weight and total stays the same for that output
                // wherever the line ends.
                const int64_t k = std::clamp<int64_t>(pw.first[j] + i, 0, int64_t(L) - 1);
                acc += w * src[line * L + k];
                total += w;
            }
            // Dividing by the actual sum of the truncated weights, not by 256 or 65536 times the
            // scale, keeps flat areas exact. The division truncates toward zero, and the clamp
            // then catches overshoot from the negative lobes.
            out[line * n + j] =
                static_cast<T>(std::clamp<int64_t>(acc / total, 0, k16 ? 65535 : 255));
        }
    }
    return out;
}

// One plane of W x H to w x h: rows first, then columns.
template <typename T>
std::vector<T> ReferencePlane(const std::vector<T>& src, size_t W, size_t H, size_t w, size_t h) {
    // The first pass already truncates and clamps to T, so swapping the two passes would change
    // some samples. Both passes run even where a side keeps its size: at scale 1 the 8-bit weights
    // are 14, 227, 14, 0, so that pass still blurs.
    std::vector<T> rows = ReferencePass(src, H, W, w);  // H lines of w
    std::vector<T> cols(w * H);
    // ReferencePass reads contiguous lines only, so columns are transposed into lines and turned
    // back after the pass.
    for (size_t y = 0; y < H; ++y)
        for (size_t x = 0; x < w; ++x) cols[x * H + y] = rows[y * w + x];
    std::vector<T> down = ReferencePass(cols, w, H, h);  // w lines of h
    std::vector<T> out(w * h);
    for (size_t x = 0; x < w; ++x)
        for (size_t y = 0; y < h; ++y) out[y * w + x] = down[x * h + y];
    return out;
}

// Picks one channel out of interleaved samples, so colour images can be checked plane by plane.
template <typename T>
std::vector<T> Channel(const std::vector<T>& pix, size_t c, size_t channels) {
    std::vector<T> out;
    for (size_t i = c; i < pix.size(); i += channels) out.push_back(pix[i]);
    return out;
}

struct SizeCase {
    uint32_t W, H, w, h;
};
// Mixes odd ratios, sides of one to a few pixels where windows run past both ends, and sides that
// keep their size, such as 9 to 9 and 1 to 1.
const SizeCase kSizes[] = {{17, 13, 5, 4}, {40, 7, 9, 7},  {9, 50, 9, 11}, {63, 64, 20, 30},
                           {5, 5, 4, 3},   {200, 3, 7, 1}, {1, 30, 1, 4}};

TEST(Resample, MatchesPlainRulesForEveryDepth) {
    for (const SizeCase& s : kSizes) {
        const size_t n = size_t{s.W} * s.H;
        Raster g8 = Gray8(s.W, s.H, Noise(n, s.W));
        auto r8 = Resample(g8, s.w, s.h, 3);
        ASSERT_FALSE(r8.err);
        EXPECT_EQ(std::get<Gray8Pixels>(r8.value.pixels).pix,
                  ReferencePlane(std::get<Gray8Pixels>(g8.pixels).pix, s.W, s.H, s.w, s.h))
            << s.W << "x" << s.H;

        std::vector<uint16_t> p16(n);
        auto bytes = Noise(n * 2, s.H);
        // Joins two noise bytes into one sample, high byte first, so the low bits vary too and
        // precision lost in the 16-bit path shows up.
        for (size_t i = 0; i < n; ++i) p16[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        auto r16 = Resample(Raster{s.W, s.H, Gray16Pixels{p16}}, s.w, s.h, 2);
        ASSERT_FALSE(r16.err);
        EXPECT_EQ(std::get<Gray16Pixels>(r16.value.pixels).pix,
                  ReferencePlane(p16, s.W, s.H, s.w, s.h))
            << s.W << "x" << s.H;
    }
}

TEST(Resample, StraightRGBAIsPremultipliedFirst) {
    const SizeCase s{23, 19, 6, 5};
    const size_t n = size_t{s.W} * s.H;
    std::vector<uint8_t> pix = Noise(n * 4, 7);
    auto r = Resample(Raster{s.W, s.H, RGBA8Pixels{pix, false}}, s.w, s.h, 4);
    ASSERT_FALSE(r.err);
    const auto& out = std::get<RGBA8Pixels>(r.value.pixels);
    EXPECT_TRUE(out.premultiplied);
    for (size_t c = 0; c < 4; ++c) {
        std::vector<uint8_t> plane = Channel(pix, c, 4);
        // Colour is multiplied by alpha and truncated before filtering, while alpha itself is
        // filtered unchanged. For example 200 at alpha 128 gives 200 * 128 / 255 = 100.
        // Premultiplying after the resize would let the colour of clear pixels bleed into their
        // neighbours.
        if (c < 3) {
            for (size_t i = 0; i < n; ++i) plane[i] = uint8_t(plane[i] * pix[i * 4 + 3] / 255);
        }
        EXPECT_EQ(Channel(out.pix, c, 4), ReferencePlane(plane, s.W, s.H, s.w, s.h)) << c;
    }

    std::vector<uint16_t> p16(n * 4);
    auto bytes = Noise(n * 8, 9);
    for (size_t i = 0; i < n * 4; ++i) p16[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    auto r16 = Resample(Raster{s.W, s.H, RGBA16Pixels{p16, false}}, s.w, s.h, 4);
    ASSERT_FALSE(r16.err);
    const auto& out16 = std::get<RGBA16Pixels>(r16.value.pixels);
    for (size_t c = 0; c < 4; ++c) {
        std::vector<uint16_t> plane = Channel(p16, c, 4);
        // The product needs the unsigned cast: 65535 * 65535 fits in 32 unsigned bits but
        // overflows int.
        if (c < 3) {
            for (size_t i = 0; i < n; ++i)
                plane[i] = uint16_t(uint32_t(plane[i]) * p16[i * 4 + 3] / 65535);
        }
        EXPECT_EQ(Channel(out16.pix, c, 4), ReferencePlane(plane, s.W, s.H, s.w, s.h)) << c;
    }
}

TEST(Resample, IndexedAndCMYKBecomePremultiplied16Bit) {
    // A constant image stays constant, so the per-pixel conversion shows in every output pixel.
    struct Case {
        const char* name;
        Raster src;
        std::array<uint16_t, 4> expect;
    };
    const Case cases[] = {
        // 200 * 257 * (128 * 257) / 65535 = 25800; alpha 128 * 257.
        {"indexed",
         Raster{10, 10,
                IndexedPixels{std::vector<uint8_t>(100, 1), {{0, 0, 0, 255}, {200, 100, 0, 128}}}},
         {25800, 12900, 0, 32896}},
        // Cyan only: R = (1 - C)(1 - K) = 0; G = B = 1; opaque. Half K: (65535 - 0) * 32382 /
        // 65535.
        {"cmyk cyan",
         Raster{10, 10, CMYKPixels{[] {
                    std::vector<uint8_t> v;
                    for (int i = 0; i < 100; ++i) v.insert(v.end(), {255, 0, 0, 0});
                    return v;
                }()}},
         {0, 65535, 65535, 65535}},
        {"cmyk half black",
         Raster{10, 10, CMYKPixels{[] {
                    std::vector<uint8_t> v;
                    for (int i = 0; i < 100; ++i) v.insert(v.end(), {0, 0, 0, 128});
                    return v;
                }()}},
         {32639, 32639, 32639, 65535}},
    };
    for (const Case& c : cases) {
        auto r = Resample(c.src, 3, 4, 2);
        ASSERT_FALSE(r.err) << c.name;
        const auto& out = std::get<RGBA16Pixels>(r.value.pixels);
        EXPECT_TRUE(out.premultiplied);
        ASSERT_EQ(out.pix.size(), 3u * 4 * 4);
        for (size_t i = 0; i < out.pix.size(); ++i) {
            EXPECT_EQ(out.pix[i], c.expect[i % 4]) << c.name << " sample " << i;
        }
    }
}

// Palettes of only opaque and clear entries take a narrower path in the first pass; with any
// translucent entry the general one. Both must follow the plain rules.
TEST(Resample, IndexedFollowsPlainRules) {
    for (bool translucent : {false, true}) {
        std::vector<PaletteEntry> pal;
        for (int i = 0; i < 256; ++i) {
            // Every fifth entry is clear. In the translucent round, multiples of 7 that are not
            // multiples of 5 get alpha 100; without those, alpha is only 0 or 255. There are 256
            // entries because the noise indices span the whole byte range.
            const uint8_t a = i % 5 == 0 ? 0 : (translucent && i % 7 == 0 ? 100 : 255);
            pal.push_back({uint8_t(i * 37), uint8_t(255 - i), uint8_t(i * 11), a});
        }
        std::vector<SizeCase> sizes(std::begin(kSizes), std::end(kSizes));
        sizes.push_back({50000, 2, 400, 1});  // scale 125: sums too wide for the narrow path
        for (const SizeCase& s : sizes) {
            const size_t n = size_t{s.W} * s.H;
            const std::vector<uint8_t> idx = Noise(n, s.W + s.H);
            auto r = Resample(Raster{s.W, s.H, IndexedPixels{idx, pal}}, s.w, s.h, 3);
            ASSERT_FALSE(r.err);
            const auto& out = std::get<RGBA16Pixels>(r.value.pixels);
            for (size_t c = 0; c < 4; ++c) {
                std::vector<uint16_t> plane(n);
                for (size_t i = 0; i < n; ++i) {
                    const PaletteEntry& e = pal[idx[i]];
                    // Multiplying by 257 maps 0..255 exactly onto 0..65535. The fourth value, 255,
                    // becomes 65535, so the formula below yields the alpha itself for channel 3
                    // and premultiplied colour for the others. Clear entries come out as 0 in all
                    // four channels.
                    const uint32_t a = e.a * 257u, v[4] = {e.r, e.g, e.b, 255};
                    plane[i] = uint16_t(v[c] * 257u * a / 65535);
                }
                EXPECT_EQ(Channel(out.pix, c, 4), ReferencePlane(plane, s.W, s.H, s.w, s.h))
                    << "translucent " << translucent << " channel " << c << " " << s.W << "x"
                    << s.H;
            }
        }
    }
}

// A subsampled raster and the same raster with its chroma repeated out to 4:4:4 are one image.
TEST(Resample, SubsampledChromaEqualsExpandedChroma) {
    for (Subsampling ratio : {Subsampling::k420, Subsampling::k422, Subsampling::k440,
                              Subsampling::k411, Subsampling::k410, Subsampling::k444}) {
        for (const SizeCase& s : kSizes) {
            const unsigned hf = HorizontalFactor(ratio), vf = VerticalFactor(ratio);
            YCbCrPixels sub;
            sub.ratio = ratio;
            sub.yStride = s.W + 3;  // padded planes, as a JPEG decoder leaves them
            // Chroma sizes round up, so an odd last column or row keeps a sample of its own: with
            // a horizontal factor of 2, 17 pixels need 9 samples, and the stride becomes 14. The
            // padding is noise as well, so reading it as image data would alter the result.
            sub.cStride = (s.W + hf - 1) / hf + 5;
            const size_t crows = (s.H + vf - 1) / vf + 1;
            sub.y = Noise(sub.yStride * s.H, 1);
            sub.cb = Noise(sub.cStride * crows, 2);
            sub.cr = Noise(sub.cStride * crows, 3);
            YCbCrPixels full;
            full.yStride = full.cStride = s.W;
            // Each pixel takes the chroma sample of the block it lies in, with no interpolation,
            // and the padding is left out.
            for (uint32_t y = 0; y < s.H; ++y) {
                for (uint32_t x = 0; x < s.W; ++x) {
                    full.y.push_back(sub.y[y * sub.yStride + x]);
                    full.cb.push_back(sub.cb[(y / vf) * sub.cStride + x / hf]);
                    full.cr.push_back(sub.cr[(y / vf) * sub.cStride + x / hf]);
                }
            }
            // The band counts differ on purpose of the check: the two results must match although
            // the rows are also split differently.
            auto a = Resample(Raster{s.W, s.H, sub}, s.w, s.h, 2);
            auto b = Resample(Raster{s.W, s.H, full}, s.w, s.h, 1);
            ASSERT_FALSE(a.err);
            ASSERT_FALSE(b.err);
            const auto& pa = std::get<YCbCrPixels>(a.value.pixels);
            const auto& pb = std::get<YCbCrPixels>(b.value.pixels);
            EXPECT_EQ(pa.ratio, Subsampling::k444);
            EXPECT_EQ(pa.y, pb.y);
            EXPECT_EQ(pa.cb, pb.cb) << int(ratio) << " " << s.W << "x" << s.H;
            EXPECT_EQ(pa.cr, pb.cr) << int(ratio) << " " << s.W << "x" << s.H;
            // And the 4:4:4 planes follow the plain rules.
            EXPECT_EQ(pb.cb, ReferencePlane(full.cb, s.W, s.H, s.w, s.h));
        }
    }
}

TEST(Resample, SameResultForAnyNumberOfBands) {
    const SizeCase s{97, 61, 13, 11};
    const size_t n = size_t{s.W} * s.H;
    std::vector<uint8_t> idx = Noise(n, 5);
    std::vector<PaletteEntry> pal;
    for (int i = 0; i < 256; ++i)
        pal.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), uint8_t(i * 3)});
    // One source for each of several pixel layouts, grey, premultiplied RGBA, indexed with
    // translucent entries, CMYK and subsampled YCbCr, since they may be read in different ways.
    const Raster sources[] = {
        Gray8(s.W, s.H, Noise(n, 1)),
        Raster{s.W, s.H, RGBA8Pixels{Noise(n * 4, 2), true}},
        Raster{s.W, s.H, IndexedPixels{idx, pal}},
        Raster{s.W, s.H, CMYKPixels{Noise(n * 4, 3)}},
        Raster{s.W, s.H,
               YCbCrPixels{Subsampling::k420, Noise(n, 4), Noise(n, 6), Noise(n, 7), s.W, s.W}},
    };
    for (const Raster& src : sources) {
        auto one = Resample(src, s.w, s.h, 1);
        ASSERT_FALSE(one.err);
        // The counts include ones that do not divide the 11 output rows, one band per output row,
        // and 64, which exceeds both the output rows and the 61 source rows.
        for (unsigned bands : {2u, 3u, 7u, 11u, 64u}) {
            auto many = Resample(src, s.w, s.h, bands);
            ASSERT_FALSE(many.err);
            EXPECT_EQ(one.value.pixels, many.value.pixels) << "bands " << bands;
        }
    }
}

TEST(Resample, RejectsEmptyAndInconsistentRasters) {
    // Three separate reasons to refuse: a zero target width, 15 samples for 16 pixels, and palette
    // index 3 with only two entries.
    EXPECT_TRUE(Resample(Gray8(4, 4, std::vector<uint8_t>(16)), 0, 2).err);
    EXPECT_TRUE(Resample(Gray8(4, 4, std::vector<uint8_t>(15)), 2, 2).err);
    EXPECT_TRUE(
        Resample(Raster{4, 4, IndexedPixels{std::vector<uint8_t>(16, 3), {{}, {}}}}, 2, 2).err);
}

}  // namespace
}  // namespace vorlin::img
