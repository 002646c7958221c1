/*
 * Encodes rasters of each pixel layout to PNG and checks the result by decoding it again with a
 * separate test reader. That reader gives back the chunks, the filter type of each row and the
 * unfiltered rows, so the tests can compare structure, sample values and encoder choices. Two
 * outside judges, libpng and the pngcheck tool where installed, confirm that other readers accept
 * the files. Where a test goes through rows, it first makes sure that the reader reported no
 * error, because rows are missing or incomplete otherwise.
 */
#include "vorlin/img/png_encode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "image_fixtures.hpp"
#include "png_reader.hpp"
#include "support/temp_dir.hpp"

namespace vorlin::img {
namespace {

using fixtures::Noise;
using testpng::Parse;
using testpng::Sample;

std::vector<uint8_t> Repeat(std::initializer_list<uint8_t> px, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), px);
    return out;
}

// Folds a run of IDAT chunks into one entry, since their number depends on how well the data
// compresses. Other repeated types stay, so a doubled PLTE would still fail the comparison.
std::vector<std::string> ChunkTypes(const testpng::Parsed& p) {
    std::vector<std::string> out;
    for (const auto& c : p.chunks) {
        if (out.empty() || out.back() != c.type || c.type != "IDAT") out.push_back(c.type);
    }
    return out;
}

TEST(PNGImageToBytes, ColourTypeAndDepthFollowTheLayout) {
    using V = std::vector<std::string>;
    const V plain = {"IHDR", "IDAT", "IEND"};
    struct Case {
        const char* name;
        Raster image;
        int colorType, depth;
        V chunks;
    };
    std::vector<uint16_t> opaque16(4 * 6, 65535), translucent16(4 * 6, 65535);
    // Index 7 is the alpha of the second pixel (4 * 1 + 3). One sample below 65535 is enough to
    // make the image translucent.
    translucent16[7] = 1;
    // Colour type 3 is palette, 0 greyscale, 2 RGB and 6 RGBA. An opaque RGBA raster loses its
    // alpha channel and becomes type 2, whether premultiplied or not. YCbCr and CMYK come out as
    // 16-bit RGB, which keeps the precision of the conversion. At 4:2:0 the 3 x 2 image has chroma
    // planes of 2 x 1, the odd width being rounded up.
    const Case cases[] = {
        {"indexed with transparent entry",
         Raster{3, 2,
                IndexedPixels{{0, 1, 2, 2, 1, 0}, {{1, 2, 3, 255}, {4, 5, 6, 0}, {7, 8, 9, 255}}}},
         3,
         8,
         {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}},
        {"indexed all opaque",
         Raster{2, 1, IndexedPixels{{0, 1}, {{1, 2, 3, 255}, {4, 5, 6, 255}}}},
         3,
         8,
         {"IHDR", "PLTE", "IDAT", "IEND"}},
        {"gray8", Raster{3, 2, Gray8Pixels{Noise(6, 1)}}, 0, 8, plain},
        {"gray16", Raster{3, 2, Gray16Pixels{{1, 2, 3, 4, 5, 65535}}}, 0, 16, plain},
        {"rgba8 opaque straight", Raster{3, 2, RGBA8Pixels{Repeat({9, 8, 7, 255}, 6), false}}, 2, 8,
         plain},
        {"rgba8 opaque premultiplied", Raster{3, 2, RGBA8Pixels{Repeat({9, 8, 7, 255}, 6), true}},
         2, 8, plain},
        {"rgba8 translucent", Raster{3, 2, RGBA8Pixels{Repeat({9, 8, 7, 254}, 6), false}}, 6, 8,
         plain},
        {"rgba16 opaque", Raster{3, 2, RGBA16Pixels{opaque16, true}}, 2, 16, plain},
        {"rgba16 translucent", Raster{3, 2, RGBA16Pixels{translucent16, true}}, 6, 16, plain},
        {"ycbcr",
         Raster{3, 2, YCbCrPixels{Subsampling::k420, Noise(6, 1), Noise(2, 2), Noise(2, 3), 3, 2}},
         2, 16, plain},
        {"cmyk", Raster{3, 2, CMYKPixels{Noise(24, 4)}}, 2, 16, plain},
    };
    for (const Case& c : cases) {
        auto png = PNGImageToBytes(c.image);
        ASSERT_FALSE(png.err) << c.name << ": " << png.err.Text();
        const auto p = Parse(png.value);
        EXPECT_TRUE(p.signatureOk) << c.name;
        EXPECT_EQ(p.error, "") << c.name;
        EXPECT_EQ(p.colorType, c.colorType) << c.name;
        EXPECT_EQ(p.depth, c.depth) << c.name;
        EXPECT_EQ(p.width, c.image.width) << c.name;
        EXPECT_EQ(ChunkTypes(p), c.chunks) << c.name;
        for (const auto& ch : p.chunks) EXPECT_TRUE(ch.crcOk) << c.name << " " << ch.type;
        // Bytes 10 to 12 of IHDR are the compression method, filter method and interlace flag; all
        // zero means no interlacing, which the test reader relies on.
        EXPECT_EQ(p.chunks.front().data.substr(10, 3), std::string(3, '\0')) << c.name;
        EXPECT_TRUE(testpng::LibpngReads(png.value)) << c.name;
    }
}

TEST(PNGImageToBytes, PaletteAndTransparencyTable) {
    // tRNS runs up to the last entry that is not opaque, not further.
    Raster img{
        4, 1,
        IndexedPixels{{0, 1, 2, 3},
                      {{10, 20, 30, 255}, {40, 50, 60, 7}, {70, 80, 90, 255}, {1, 1, 1, 255}}}};
    auto png = PNGImageToBytes(img);
    ASSERT_FALSE(png.err);
    const auto p = Parse(png.value);
    ASSERT_EQ(p.chunks[1].type, "PLTE");
    EXPECT_EQ(p.chunks[1].data,
              std::string("\x0a\x14\x1e\x28\x32\x3c\x46\x50\x5a\x01\x01\x01", 12));
    ASSERT_EQ(p.chunks[2].type, "tRNS");
    // The table is positional, so the opaque entry 0 must be written to reach entry 1 with alpha
    // 7. Entries 2 and 3 are left out and count as opaque.
    EXPECT_EQ(p.chunks[2].data, std::string("\xff\x07", 2));
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0], (std::vector<uint8_t>{0, 1, 2, 3}));
    // Choosing by smallest sum would give Paeth here (0 + 1 + 1 + 1 = 3, against 6 for None), so
    // type 0 shows that palette rows skip that choice.
    EXPECT_EQ(p.filters, (std::vector<uint8_t>{0}));
}

TEST(PNGImageToBytes, SampleConversions) {
    // Premultiplied to straight through 16 bits: 100 * 257 * 65535 / (128 * 257) >> 8 = 199;
    // a colour above its alpha saturates; alpha 0 gives zeros.
    {
        Raster img{3, 1, RGBA8Pixels{{100, 50, 0, 128, 200, 0, 0, 100, 9, 9, 9, 0}, true}};
        auto p = Parse(PNGImageToBytes(img).value);
        // Both divisions truncate: 50 * 65535 / 128 is 25599, and 25599 >> 8 is 99. Rounding to
        // nearest would give 100, and 200 in place of 199.
        EXPECT_EQ(p.rows[0], (std::vector<uint8_t>{199, 99, 0, 128, 255, 0, 0, 100, 0, 0, 0, 0}));
    }
    {
        Raster img{1, 1, RGBA16Pixels{{30000, 0, 50000, 40000}, true}};
        auto p = Parse(PNGImageToBytes(img).value);
        EXPECT_EQ(Sample(p, 0, 0, 0), 49151u);  // 30000 * 65535 / 40000
        EXPECT_EQ(Sample(p, 0, 0, 2), 65535u);  // saturated
        EXPECT_EQ(Sample(p, 0, 0, 3), 40000u);
    }
    {
        // Straight alpha is written as it is.
        Raster img{1, 1, RGBA16Pixels{{30000, 1, 2, 40000}, false}};
        auto p = Parse(PNGImageToBytes(img).value);
        EXPECT_EQ(Sample(p, 0, 0, 0), 30000u);
    }
    {
        // YCbCr 4:2:0, 4 x 2: pixel (3, 1) takes chroma sample (1, 0). JFIF at 16-bit precision:
        // Y 76, Cb 85, Cr 255 -> (76 * 0x10101 + 91881 * 127) >> 8 = 65113, ... 102, 26.
        YCbCrPixels ycc{
            Subsampling::k420, {255, 0, 0, 0, 0, 0, 0, 76}, {128, 85}, {128, 255}, 4, 2};
        auto p = Parse(PNGImageToBytes(Raster{4, 2, ycc}).value);
        ASSERT_EQ(p.error, "");
        // Chroma 128 is neutral, so luma 255 gives full white and luma 0 gives black.
        EXPECT_EQ(Sample(p, 0, 0, 0), 65535u);
        EXPECT_EQ(Sample(p, 0, 0, 1), 65535u);
        EXPECT_EQ(Sample(p, 0, 1, 2), 0u);
        EXPECT_EQ(Sample(p, 1, 3, 0), 65113u);
        EXPECT_EQ(Sample(p, 1, 3, 1), 102u);
        EXPECT_EQ(Sample(p, 1, 3, 2), 26u);
    }
    {
        // CMYK: R = (1 - C)(1 - K) at 16 bits; cyan at half black.
        Raster img{1, 1, CMYKPixels{{255, 0, 0, 128}}};
        auto p = Parse(PNGImageToBytes(img).value);
        EXPECT_EQ(Sample(p, 0, 0, 0), 0u);
        // K = 128 widens to 128 * 257 = 32896, and 65535 - 32896 leaves 32639.
        EXPECT_EQ(Sample(p, 0, 0, 1), 32639u);
    }
}

// Recomputes every row's filter sums from the unfiltered rows and checks the encoder's choice:
// the smallest sum, ties kept by the earlier of Up, Paeth, None, Sub, Average.
TEST(PNGImageToBytes, FilterChoiceIsTheSmallestSumInOrder) {
    // The flat image exercises the ties. In its first row Paeth and Sub both sum to 6, one for
    // each byte of the first pixel, and Paeth wins; in later rows Up and Paeth both reach 0 and Up
    // wins.
    const Raster images[] = {
        Raster{37, 23, RGBA8Pixels{Noise(37 * 23 * 4, 1), false}},
        Raster{41, 17, Gray8Pixels{[] {
                   std::vector<uint8_t> v(41 * 17);
                   for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i % 41 * 3 + i / 41);
                   return v;
               }()}},
        Raster{20, 20, RGBA16Pixels{std::vector<uint16_t>(1600, 65535), true}},  // flat
        Raster{16, 9, CMYKPixels{Noise(16 * 9 * 4, 2)}},
    };
    for (const Raster& img : images) {
        auto png = PNGImageToBytes(img);
        ASSERT_FALSE(png.err);
        const auto p = Parse(png.value);
        ASSERT_EQ(p.error, "");
        // Filters work on bytes, and their left neighbour is the same byte of the previous pixel:
        // 1 back for 8-bit grey, 6 back for 16-bit RGB.
        const size_t bpp = size_t(testpng::Channels(p.colorType)) * p.depth / 8;
        // The row above the first one counts as all zeros.
        std::vector<uint8_t> prev(p.rows[0].size(), 0);
        for (size_t y = 0; y < p.rows.size(); ++y) {
            const auto& row = p.rows[y];
            long best = -1;
            int choice = -1;
            // The order matters as much as the set: it is what settles ties.
            for (int f : {2, 4, 0, 1, 3}) {
                long sum = 0;
                for (size_t i = 0; i < row.size(); ++i) {
                    const int a = i >= bpp ? row[i - bpp] : 0, b = prev[i],
                              c = i >= bpp ? prev[i - bpp] : 0;
                    const int q = a + b - c, pa = std::abs(q - a), pb = std::abs(q - b),
                              pc = std::abs(q - c);
                    // Indexed by the PNG filter type number: None, Sub, Up, Average, Paeth. Paeth
                    // prefers left, then above, then upper left when distances are equal.
                    const int pred[5] = {0, a, b, (a + b) / 2,
                                         (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c)};
                    // The difference wraps to a byte and is then read as signed, so 255 counts as
                    // 1 and 128 as 128.
                    sum += std::abs(int(int8_t(uint8_t(row[i] - pred[f]))));
                }
                // Strictly smaller, so an equal sum never displaces an earlier filter.
                if (best < 0 || sum < best) {
                    best = sum;
                    choice = f;
                }
            }
            EXPECT_EQ(p.filters[y], choice) << "row " << y;
            prev = row;
        }
    }
}

TEST(PNGImageToBytes, DataSplitIntoIDATChunksOf32768) {
    // Noise barely compresses: 300 x 300 x 8 bytes gives many full chunks.
    std::vector<uint16_t> pix(300 * 300 * 4);
    auto bytes = Noise(pix.size() * 2, 11);
    for (size_t i = 0; i < pix.size(); ++i) pix[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    auto png = PNGImageToBytes(Raster{300, 300, RGBA16Pixels{pix, false}});
    ASSERT_FALSE(png.err);
    const auto p = Parse(png.value);
    ASSERT_EQ(p.error, "");
    std::vector<size_t> sizes;
    for (const auto& c : p.chunks) {
        if (c.type == "IDAT") sizes.push_back(c.data.size());
    }
    ASSERT_GT(sizes.size(), 10u);
    // Every chunk but the last must be full. Writing i + 1 < size avoids the wrap that size - 1
    // would have on an empty list.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 32768u);
    EXPECT_GT(sizes.back(), 0u);
    EXPECT_LE(sizes.back(), 32768u);
    // The last sample of the last pixel comes through only if the chunks join up to the complete
    // stream. It is an alpha value, so the image must have been written with its alpha channel.
    EXPECT_EQ(Sample(p, 299, 299, 3), pix.back());
    EXPECT_EQ(p.chunks.back().type, "IEND");
}

TEST(PNGImageToBytes, RejectsEmptyOrInconsistentImages) {
    struct Case {
        const char* name;
        Raster image;
    };
    // The size errors are a zero dimension and 3 samples for 4 pixels; the palette errors are
    // index 5 with two entries and a palette with none.
    const Case cases[] = {
        {"zero width", Raster{0, 5, Gray8Pixels{}}},
        {"zero height", Raster{5, 0, Gray8Pixels{}}},
        {"short pixels", Raster{2, 2, Gray8Pixels{{1, 2, 3}}}},
        {"index past palette", Raster{2, 1, IndexedPixels{{0, 5}, {{}, {}}}}},
        {"empty palette", Raster{1, 1, IndexedPixels{{0}, {}}}},
    };
    for (const Case& c : cases) {
        auto png = PNGImageToBytes(c.image);
        EXPECT_TRUE(png.err) << c.name;
        // A failure must not leave part of a file in the value.
        EXPECT_TRUE(png.value.empty()) << c.name;
    }
}

TEST(PNGImageToBytes, PassesPngcheck) {
    if (std::system("command -v pngcheck >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pngcheck not installed";
    testing::TempDir dir;
    // With 256 palette entries each noise byte is a valid index. The planes of the 4:4:4 image
    // have 31 * 7 = 217 samples each, with both strides equal to the width.
    const Raster images[] = {
        Raster{31, 7,
               IndexedPixels{Noise(31 * 7, 1), std::vector<PaletteEntry>(256, {1, 2, 3, 100})}},
        Raster{31, 7, RGBA8Pixels{Noise(31 * 7 * 4, 2), true}},
        Raster{31, 7, Gray16Pixels{std::vector<uint16_t>(31 * 7, 300)}},
        Raster{31, 7,
               YCbCrPixels{Subsampling::k444, Noise(217, 3), Noise(217, 4), Noise(217, 5), 31, 31}},
    };
    int k = 0;
    for (const Raster& img : images) {
        auto png = PNGImageToBytes(img);
        ASSERT_FALSE(png.err);
        const std::string path = dir.Sub("t" + std::to_string(k++) + ".png");
        testing::WriteFile(path, png.value);
        // A zero result means that the shell ran and pngcheck exited with success.
        EXPECT_EQ(std::system(("pngcheck -q " + path + " >/dev/null").c_str()), 0) << path;
    }
}

}  // namespace
}  // namespace vorlin::img
