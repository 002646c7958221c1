/*
 * Encodes small images in memory as PNG, JPEG or GIF, decodes the bytes and checks the raster that
 * comes back. Fixture parameters go through an encoder into a string, Bytes views that string as a
 * span, and DecodeImage returns a Result whose error is looked at before its raster is used. The
 * raster's pixels are a variant, so picking an alternative with std::get also checks which layout
 * the decoder chose. The last tests cover cut files, a pixel limit and a reserve callback that can
 * refuse; a cut or refused decode must give an error and a raster of width 0.
 */
#include "vorlin/img/decode.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <type_traits>
#include <variant>
#include <vector>

#include "image_fixtures.hpp"

namespace vorlin::img {
namespace {

using namespace fixtures;

// The span borrows the string's bytes without copying them, so the string has to live at least
// until the decode that reads the span is done.
std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<Raster> Decode(const std::string& s) {
    return DecodeImage(Bytes(s));
}

TEST(DecodeImage, UnknownFormatIsTheOneError) {
    // The explicit lengths 8 and 16 keep the NUL bytes, at which a string built from a plain
    // literal would stop. The empty string covers input too short to hold any signature.
    for (const std::string& s : {std::string("BM\x36\x00\x00\x00\x00\x00", 8),
                                 std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), std::string()}) {
        auto r = Decode(s);
        EXPECT_TRUE(r.err == kErrorUnknownFormat);
        EXPECT_EQ(r.err.Text(), "image: unknown format");
    }
    // A format the caller detected is taken as it is: one the decoders do not read is refused
    // before any byte is looked at, even when the bytes would decode as another.
    const std::string png = EncodePng({1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}});
    for (ImageFormat format : {ImageFormat::None, ImageFormat::Bmp, ImageFormat::Webp,
                               ImageFormat::Avif, ImageFormat::Jxl}) {
        EXPECT_TRUE(DecodeImage(format, Bytes(png)).err == kErrorUnknownFormat)
            << protocol::ImageFormatName(format);
    }
    EXPECT_FALSE(DecodeImage(ImageFormat::Png, Bytes(png)).err);
    EXPECT_TRUE(DecodeImage(ImageFormat::Gif, Bytes(png)).err) << "the caller's format decides";
}

TEST(DecodePNG, LayoutPerKindOfFile) {
    // 2 x 2 images; `check` looks at the decoded pixels.
    struct Case {
        const char* name;
        PngParams params;
        // std::get throws if the raster holds another alternative, so a check fails on the wrong
        // layout even before it compares a pixel.
        std::function<void(const Raster&)> check;
    };
    // The three alphas, 255, 0 and 128, show that palette transparency is carried over as it is
    // and not reduced to on or off.
    const std::vector<PaletteEntry> pal = {{10, 20, 30, 255}, {40, 50, 60, 0}, {70, 80, 90, 128}};
    const Case cases[] = {
        {"palette 4-bit with tRNS",
         {2, 2, PNG_COLOR_TYPE_PALETTE, 4, {0x01, 0x20}, pal},
         [&](const Raster& r) {
             // Each PNG row starts on a fresh byte and the high nibble comes first, so 0x01 gives
             // indices 0, 1 and 0x20 gives 2, 0.
             const auto& p = std::get<IndexedPixels>(r.pixels);
             EXPECT_EQ(p.pix, (std::vector<uint8_t>{0, 1, 2, 0}));
             EXPECT_EQ(p.palette, pal);
         }},
        {"palette index past PLTE",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 4}, {{1, 2, 3, 255}}},
         [](const Raster& r) {
             // Index 4 lies beyond the one-entry palette. The palette must grow to 5 entries, the
             // added ones opaque black, so that indexing it with any stored pixel stays in range.
             // The ASSERT leaves the lambda before entry 4 is read if it did not grow.
             const auto& p = std::get<IndexedPixels>(r.pixels);
             ASSERT_EQ(p.palette.size(), 5u);
             EXPECT_EQ(p.palette[4], (PaletteEntry{0, 0, 0, 255}));
         }},
        {"grey 1-bit",
         {2, 2, PNG_COLOR_TYPE_GRAY, 1, {0x40, 0x80}},
         [](const Raster& r) {
             // Bits are read from the high end and only two per row count: 0x40 starts with 01 and
             // 0x80 with 10. A set bit widens to 255, not 1.
             EXPECT_EQ(std::get<Gray8Pixels>(r.pixels).pix, (std::vector<uint8_t>{0, 255, 255, 0}));
         }},
        {"grey 8-bit",
         {2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 250}},
         [](const Raster& r) {
             EXPECT_EQ(std::get<Gray8Pixels>(r.pixels).pix, (std::vector<uint8_t>{7, 250}));
         }},
        {"grey 16-bit",
         {2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xFF, 0xFE}},
         [](const Raster& r) {
             // PNG stores 16-bit samples high byte first, so 0x12, 0x34 must become the number
             // 0x1234 whatever the byte order of the machine.
             EXPECT_EQ(std::get<Gray16Pixels>(r.pixels).pix,
                       (std::vector<uint16_t>{0x1234, 0xFFFE}));
         }},
        {"grey 8-bit with tRNS",
         {2, 1, PNG_COLOR_TYPE_GRAY, 8, {7, 250}, {}, 7},
         [](const Raster& r) {
             // The trailing 7 names the transparent grey level. A grey file with such a key needs
             // an alpha channel, so it comes out as RGBA: grey 7 gets alpha 0 and keeps its
             // colour, 250 gets 255.
             const auto& p = std::get<RGBA8Pixels>(r.pixels);
             EXPECT_FALSE(p.premultiplied);
             EXPECT_EQ(p.pix, (std::vector<uint8_t>{7, 7, 7, 0, 250, 250, 250, 255}));
         }},
        {"grey 2-bit with tRNS",
         {2, 1, PNG_COLOR_TYPE_GRAY, 2, {0x1C}, {}, 1},
         [](const Raster& r) {
             // 0x1C is 00 01 11 00 in bits, and a width of 2 takes the samples 0 and 1. The key 1
             // is matched against the raw sample, while the pixel is scaled to 1 * 255 / 3 = 85;
             // comparing after scaling would leave it opaque.
             EXPECT_EQ(std::get<RGBA8Pixels>(r.pixels).pix,
                       (std::vector<uint8_t>{0, 0, 0, 255, 85, 85, 85, 0}));
         }},
        {"grey alpha 8-bit",
         {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 100}},
         [](const Raster& r) {
             EXPECT_EQ(std::get<RGBA8Pixels>(r.pixels).pix, (std::vector<uint8_t>{9, 9, 9, 100}));
         }},
        {"rgb 8-bit",
         {1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}},
         [](const Raster& r) {
             EXPECT_EQ(std::get<RGBA8Pixels>(r.pixels).pix, (std::vector<uint8_t>{1, 2, 3, 255}));
         }},
        {"rgb 16-bit",
         {1, 1, PNG_COLOR_TYPE_RGB, 16, {1, 2, 3, 4, 5, 6}},
         [](const Raster& r) {
             // Three samples become four: the missing alpha is filled with the 16-bit maximum
             // 0xFFFF, not with 255.
             EXPECT_EQ(std::get<RGBA16Pixels>(r.pixels).pix,
                       (std::vector<uint16_t>{0x0102, 0x0304, 0x0506, 0xFFFF}));
         }},
        {"rgba 16-bit",
         {1, 1, PNG_COLOR_TYPE_RGBA, 16, {1, 2, 3, 4, 5, 6, 0, 9}},
         [](const Raster& r) {
             // The alpha of 9 out of 65535 is tiny on purpose for this check: premultiplying would
             // bring the colours down to about 0, so finding them unchanged proves that they are
             // stored straight.
             const auto& p = std::get<RGBA16Pixels>(r.pixels);
             EXPECT_FALSE(p.premultiplied);
             EXPECT_EQ(p.pix, (std::vector<uint16_t>{0x0102, 0x0304, 0x0506, 0x0009}));
         }},
    };
    for (const Case& c : cases) {
        auto r = Decode(EncodePng(c.params));
        // The ASSERT ends the whole test at the first case that does not decode, so no check is
        // handed the raster of a failed decode.
        ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
        EXPECT_EQ(r.value.width, c.params.width) << c.name;
        EXPECT_EQ(r.value.height, c.params.height) << c.name;
        SCOPED_TRACE(c.name);
        c.check(r.value);
    }
}

// The second file is built from the same parameters with just the interlace flag changed, so any
// difference comes from putting the passes together. Neither 13 nor 11 is a multiple of 8, which
// leaves the 8 x 8 interlace pattern incomplete at the right and bottom edges.
TEST(DecodePNG, InterlacedGivesTheSamePixels) {
    PngParams s{13, 11, PNG_COLOR_TYPE_RGBA, 8, Noise(13 * 11 * 4, 3)};
    auto plain = Decode(EncodePng(s));
    s.interlace = true;
    auto laced = Decode(EncodePng(s));
    ASSERT_FALSE(plain.err);
    ASSERT_FALSE(laced.err);
    EXPECT_EQ(plain.value, laced.value);
}

// Repeats one pixel's samples, so Flat(2, {200, 100, 50}) gives 200, 100, 50, 200, 100, 50. A
// single colour survives chroma averaging, which lets lossy JPEG tests compare against computed
// values within a small tolerance.
std::vector<uint8_t> Flat(size_t pixels, std::initializer_list<uint8_t> px) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < pixels; ++i) out.insert(out.end(), px);
    return out;
}

TEST(DecodeJPEG, ColourKeepsItsSubsampling) {
    struct Case {
        int h, v;
        Subsampling ratio;
    };
    // The pair h x v says how many luma samples, across and down, share one chroma sample: 2 x 1
    // is 4:2:2 and 4 x 2 is 4:1:0.
    const Case cases[] = {{1, 1, Subsampling::k444}, {2, 1, Subsampling::k422},
                          {2, 2, Subsampling::k420}, {1, 2, Subsampling::k440},
                          {4, 1, Subsampling::k411}, {4, 2, Subsampling::k410}};
    for (const Case& c : cases) {
        // Neither 37 nor 21 is a multiple of 8, so the coded image is padded to whole blocks, and
        // the raster must still report the real size.
        JpegParams s{JpegParams::Kind::YCbCr, 37, 21, c.h, c.v, Flat(37 * 21, {200, 100, 50})};
        auto r = Decode(EncodeJpeg(s));
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.value.width, 37u);
        EXPECT_EQ(r.value.height, 21u);
        const auto& p = std::get<YCbCrPixels>(r.value.pixels);
        EXPECT_EQ(p.ratio, c.ratio) << c.h << "x" << c.v;
        EXPECT_TRUE(IsConsistent(r.value));
        // Y = 0.299 R + 0.587 G + 0.114 B; Cb, Cr around their JFIF values.
        EXPECT_NEAR(p.y[20 * p.yStride + 36], 124, 2);
        // The sums come to about 86 for Cb and 182 for Cr. They lie far apart, so swapped chroma
        // planes would fail despite the tolerance of 2.
        EXPECT_NEAR(p.cb[0], 128 - 0.168736 * 200 - 0.331264 * 100 + 0.5 * 50, 2);
        EXPECT_NEAR(p.cr[0], 128 + 0.5 * 200 - 0.418688 * 100 - 0.081312 * 50, 2);
    }
    // Progressive files too.
    JpegParams s{JpegParams::Kind::YCbCr, 40, 30, 2, 2, Noise(40 * 30 * 3, 4)};
    s.progressive = true;
    auto r = Decode(EncodeJpeg(s));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::get<YCbCrPixels>(r.value.pixels).ratio, Subsampling::k420);
}

TEST(DecodeJPEG, GreyRGBAndCMYK) {
    {
        auto r =
            Decode(EncodeJpeg({JpegParams::Kind::Gray, 9, 8, 1, 1, std::vector<uint8_t>(72, 77)}));
        ASSERT_FALSE(r.err) << r.err.Text();
        const auto& p = std::get<Gray8Pixels>(r.value.pixels);
        // 9 * 8 = 72 means rows lie end to end. A width of 9 takes two 8-pixel blocks, so padding
        // left in the buffer would show in the size.
        ASSERT_EQ(p.pix.size(), 72u);
        EXPECT_NEAR(p.pix[71], 77, 1);
    }
    {
        // Coded as RGB (Adobe transform 0, no JFIF): 8-bit RGBA, opaque.
        auto r = Decode(EncodeJpeg({JpegParams::Kind::RGB, 9, 8, 1, 1, Flat(72, {200, 100, 50})}));
        ASSERT_FALSE(r.err) << r.err.Text();
        const auto& p = std::get<RGBA8Pixels>(r.value.pixels);
        ASSERT_EQ(p.pix.size(), 72u * 4);
        EXPECT_NEAR(p.pix[0], 200, 2);
        EXPECT_NEAR(p.pix[1], 100, 2);
        EXPECT_NEAR(p.pix[2], 50, 2);
        // Alpha is compared exactly, unlike the colours, because JPEG does not code it and no loss
        // can touch it.
        EXPECT_EQ(p.pix[3], 255);
    }
    {
        // Written with an Adobe marker, so the stored values are inverted CMYK; the raster has
        // 0 = no ink again.
        auto r =
            Decode(EncodeJpeg({JpegParams::Kind::CMYK, 9, 8, 1, 1, Flat(72, {255, 200, 55, 0})}));
        ASSERT_FALSE(r.err) << r.err.Text();
        const auto& p = std::get<CMYKPixels>(r.value.pixels);
        ASSERT_EQ(p.pix.size(), 72u * 4);
        // Each result is 255 minus the sample given to the encoder: 255, 200, 55, 0 turn into 0,
        // 55, 200, 255.
        EXPECT_NEAR(p.pix[0], 0, 2);
        EXPECT_NEAR(p.pix[1], 55, 2);
        EXPECT_NEAR(p.pix[2], 200, 2);
        EXPECT_NEAR(p.pix[3], 255, 2);
    }
}

TEST(DecodeGIF, FirstFrameAtItsOwnRectangle) {
    const std::vector<PaletteEntry> global = {{0, 0, 0, 255}, {255, 255, 255, 255}};
    // The frame sits at column 2, row 1 and measures 5 x 3 on a 10 x 10 screen. The raster must
    // take the frame's size, not the screen's.
    GifFrame first{2, 1, 5, 3, Noise(15, 1), {}, -1, false};
    // Brings the noise down to 0..2, the indices that the three-entry local map can hold.
    for (auto& v : first.pix) v %= 3;
    first.localMap = {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}};
    first.transparent = 2;
    // This frame fills the screen, so a decoder that went on to it or drew it over the first would
    // give a 10 x 10 raster.
    GifFrame second{0, 0, 10, 10, std::vector<uint8_t>(100, 1), {}, -1, false};
    auto r = Decode(EncodeGif(10, 10, global, {first, second}));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.width, 5u);
    EXPECT_EQ(r.value.height, 3u);
    const auto& p = std::get<IndexedPixels>(r.value.pixels);
    EXPECT_EQ(p.pix, first.pix);
    ASSERT_EQ(p.palette.size(), 4u);  // the local map as written, padded to a power of two
    EXPECT_EQ(p.palette[0], (PaletteEntry{1, 2, 3, 255}));
    // The transparent index changes only the entry's alpha; its colour 7, 8, 9 stays readable.
    EXPECT_EQ(p.palette[2], (PaletteEntry{7, 8, 9, 0}));

    // Global map, interlaced rows.
    GifFrame laced{0, 0, 7, 19, Noise(7 * 19, 2), {}, -1, true};
    for (auto& v : laced.pix) v %= 2;
    auto l = Decode(EncodeGif(7, 19, global, {laced}));
    ASSERT_FALSE(l.err) << l.err.Text();
    EXPECT_EQ(std::get<IndexedPixels>(l.value.pixels).pix, laced.pix);
    EXPECT_EQ(std::get<IndexedPixels>(l.value.pixels).palette, global);
}

TEST(DecodeGIF, Errors) {
    // No colour map at all: a file with a two-entry global map, the map cut out and its flag
    // cleared (header 6 bytes, screen descriptor 7, map 6).
    std::string gif =
        EncodeGif(2, 2, {{1, 1, 1, 255}, {2, 2, 2, 255}}, {GifFrame{0, 0, 2, 2, {0, 1, 1, 0}}});
    // Byte 10 is the flags byte, after 6 bytes of header and 2 each for width and height, and its
    // top bit announces the global map. Flag and map must go together: with the flag left set, the
    // next 6 bytes would be read as colours.
    ASSERT_EQ(uint8_t(gif[10]) & 0x80, 0x80);
    gif[10] = char(uint8_t(gif[10]) & 0x7F);
    gif.erase(13, 6);
    auto none = Decode(gif);
    EXPECT_EQ(none.err.Text(), "gif: no color table");
    // No image before the trailer.
    auto empty = Decode(EncodeGif(2, 2, {{1, 1, 1, 255}, {2, 2, 2, 255}}, {}));
    EXPECT_EQ(empty.err.Text(), "gif: no image");
}

TEST(DecodeImage, TruncatedOrOversizedContentGivesAnErrorAndNoRaster) {
    const std::string files[] = {
        EncodePng({64, 64, PNG_COLOR_TYPE_RGB, 8, Noise(64 * 64 * 3, 1)}),
        EncodeJpeg({JpegParams::Kind::YCbCr, 64, 64, 2, 2, Noise(64 * 64 * 3, 2)}),
        EncodeGif(64, 64, {{0, 0, 0, 255}, {9, 9, 9, 255}},
                  {GifFrame{0, 0, 64, 64, std::vector<uint8_t>(Noise(4096, 3))}}),
    };
    for (const std::string& f : files) {
        // Besides half and three quarters of the file, a cut at 20 bytes hits the headers: a PNG
        // then ends inside IHDR, after the width and before the height.
        for (size_t cut : {f.size() / 2, f.size() * 3 / 4, size_t{20}}) {
            auto r = Decode(f.substr(0, cut));
            EXPECT_TRUE(r.err) << "cut at " << cut << " of " << f.size();
            EXPECT_EQ(r.value.width, 0u);
        }
        // The uncut file has to decode, which shows that the errors above come from the cut and
        // not from the file.
        auto whole = DecodeImage(Bytes(f));
        EXPECT_FALSE(whole.err) << whole.err.Text();
        // Each image has 64 * 64 = 4096 pixels, one row more than the 4032 allowed here.
        auto limited = DecodeImage(Bytes(f), DecodeLimits{64 * 63});
        EXPECT_TRUE(limited.err);
        EXPECT_NE(limited.err.Text().find("too large"), std::string::npos) << limited.err.Text();
    }
}

// The bytes a raster's pixel buffers hold.
uint64_t PixelBytes(const Raster& r) {
    // The single-buffer layouts count elements times element size: 30 x 20 pixels of 16-bit RGBA
    // make 600 * 4 * 2 = 4800 bytes. A palette is left out, so the result is a lower bound for
    // what a decode holds.
    return std::visit(
        [](const auto& p) -> uint64_t {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, YCbCrPixels>) {
                return p.y.size() + p.cb.size() + p.cr.size();
            } else {
                return p.pix.size() * sizeof(p.pix[0]);
            }
        },
        r.pixels);
}

// Every decoder tells what it will hold once it has read the header, before the pixels are
// allocated, and a refusal ends the decode with the refusal's own error.
TEST(DecodeImage, ToldWhatItWillHoldFirstAndStoppedByARefusal) {
    const JpegParams baseline{JpegParams::Kind::YCbCr, 40, 30, 2, 2, Noise(40 * 30 * 3, 4)};
    JpegParams progressive = baseline;
    progressive.progressive = true;
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        {"png rgba16", EncodePng({30, 20, PNG_COLOR_TYPE_RGBA, 16, Noise(30 * 20 * 8, 1)})},
        {"png indexed", EncodePng({7,
                                   5,
                                   PNG_COLOR_TYPE_PALETTE,
                                   8,
                                   std::vector<uint8_t>(35, 1),
                                   {{1, 2, 3, 255}, {4, 5, 6, 255}}})},
        {"jpeg 4:2:0", EncodeJpeg(baseline)},
        {"jpeg progressive", EncodeJpeg(progressive)},
        {"jpeg 4:4:0 read as 4:4:4",
         EncodeJpeg({JpegParams::Kind::YCbCr, 17, 9, 1, 2, Noise(17 * 9 * 3, 5)})},
        {"jpeg cmyk", EncodeJpeg({JpegParams::Kind::CMYK, 9, 8, 1, 1, Noise(9 * 8 * 4, 6)})},
        {"gif frame", EncodeGif(64, 64, {{0, 0, 0, 255}, {9, 9, 9, 255}},
                                {GifFrame{3, 4, 20, 10, std::vector<uint8_t>(200, 1)}})},
    };
    // Set by the baseline case, which therefore has to stand before the progressive one in the
    // table. In the other order the comparison below would run against 0 and prove little.
    uint64_t baselineBytes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DecodeNeeds> asked;
        DecodeLimits limits;
        // Records the request and returns an empty Error, which lets the decode go on.
        limits.reserve = [&](const DecodeNeeds& needs) {
            asked.push_back(needs);
            return Error();
        };
        auto r = DecodeImage(Bytes(c.file), limits);
        ASSERT_FALSE(r.err) << r.err.Text();
        // Exactly one request per decode, also for progressive files; the ASSERT guards the
        // asked[0] reads below.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].width, r.value.width);
        EXPECT_EQ(asked[0].height, r.value.height);
        EXPECT_GE(asked[0].bytes, PixelBytes(r.value));
        // A file of several scans also holds the decoder's coefficients of the whole image.
        if (std::string(c.name) == "jpeg 4:2:0") baselineBytes = asked[0].bytes;
        if (std::string(c.name) == "jpeg progressive") {
            // Two bytes per pixel for the coefficients, 40 * 30 * 2 = 2400, is the least that has
            // to come on top of the baseline figure.
            EXPECT_GE(asked[0].bytes, baselineBytes + 40 * 30 * 2);
        }

        // The same file has just decoded with the same limits, so the refusal alone can be what
        // stops it. The error must come back equal to the one given, without being replaced or
        // reworded.
        const Error refusal = Error::New(ErrorKind::kLimit, "no room");
        limits.reserve = [&](const DecodeNeeds&) { return refusal; };
        auto refused = DecodeImage(Bytes(c.file), limits);
        EXPECT_TRUE(refused.err == refusal) << refused.err.Text();
        EXPECT_EQ(refused.value.width, 0u);
    }
}

}  // namespace
}  // namespace vorlin::img
