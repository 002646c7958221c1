// Damaged files of every kind, cut short at many offsets and with flipped bits: each gives an
// error or a usable thumbnail, never a crash or an out-of-bounds access (run under ASan/UBSan).

#include <gtest/gtest.h>
#include <png.h>

#include "image_fixtures.hpp"
#include "vorlin/img/png_encode.hpp"
#include "vorlin/img/thumbnail.hpp"

namespace vorlin::img {
namespace {

using namespace fixtures;

std::vector<std::string> Corpus() {
    std::vector<std::string> out;
    out.push_back(EncodePng({450, 30, PNG_COLOR_TYPE_RGBA, 8, Noise(450 * 30 * 4, 1)}));
    std::vector<uint8_t> nibbles = Noise(20 * 30, 2);
    for (auto& b : nibbles) b = uint8_t((b % 3) << 4 | (b / 3) % 3);  // indices 0..2
    out.push_back(EncodePng({40,
                             30,
                             PNG_COLOR_TYPE_PALETTE,
                             4,
                             nibbles,
                             {{1, 2, 3, 0}, {4, 5, 6, 255}, {7, 8, 9, 100}}}));
    PngParams laced{33, 17, PNG_COLOR_TYPE_GRAY, 16, Noise(33 * 17 * 2, 3)};
    laced.interlace = true;
    out.push_back(EncodePng(laced));
    out.push_back(EncodeJpeg({JpegParams::Kind::YCbCr, 420, 40, 2, 2, Noise(420 * 40 * 3, 4)}));
    JpegParams prog{JpegParams::Kind::YCbCr, 48, 40, 2, 1, Noise(48 * 40 * 3, 5)};
    prog.progressive = true;
    out.push_back(EncodeJpeg(prog));
    out.push_back(EncodeJpeg({JpegParams::Kind::CMYK, 24, 16, 1, 1, Noise(24 * 16 * 4, 6)}));
    out.push_back(EncodeJpeg({JpegParams::Kind::Gray, 24, 16, 1, 1, Noise(24 * 16, 7)}));
    GifFrame f{3, 2, 430, 20, Noise(430 * 20, 8), {}, 1, true};
    out.push_back(EncodeGif(
        440, 30, {{0, 0, 0, 255}, {1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}}, {f, f}));
    return out;
}

// Small limits keep damaged headers that claim huge sizes cheap.
const DecodeLimits kLimits{1u << 20};

void Check(const std::string& bytes, const std::string& what) {
    auto r =
        ThumbnailFromBytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, kLimits);
    if (r.err) {
        EXPECT_FALSE(r.err.Text().empty()) << what;
        EXPECT_EQ(r.value.width, 0u) << what;
        return;
    }
    // A raster that came back must be whole and encodable (a 0 x 0 GIF frame is the only kind
    // the encoder refuses).
    EXPECT_TRUE(IsConsistent(r.value)) << what;
    EXPECT_LE(r.value.width, 400u) << what;
    EXPECT_LE(r.value.height, 400u) << what;
    auto png = PNGImageToBytes(r.value);
    if (r.value.width && r.value.height) {
        EXPECT_FALSE(png.err) << what << ": " << png.err.Text();
    }
}

TEST(Robustness, TruncatedAtManyOffsets) {
    for (const std::string& file : Corpus()) {
        for (size_t k = 1; k < 64; ++k) {
            const size_t cut = file.size() * k / 64;
            Check(file.substr(0, cut), "cut at " + std::to_string(cut));
            // Up to almost half of every file (the animated GIF's first frame ends just past
            // its middle) image data is missing, and that must be an error.
            if (k < 30) {
                auto r = ThumbnailFromBytes({reinterpret_cast<const uint8_t*>(file.data()), cut},
                                            kLimits);
                EXPECT_TRUE(r.err) << "cut at " << cut << " of " << file.size();
            }
        }
    }
}

TEST(Robustness, FlippedBits) {
    uint32_t x = 12345;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (const std::string& file : Corpus()) {
        for (int round = 0; round < 150; ++round) {
            std::string damaged = file;
            const int flips = 1 + next() % 4;
            for (int i = 0; i < flips; ++i) {
                // Mostly in the headers, where a flip changes the most.
                const size_t at = (next() % 3 == 0 ? next() % std::min<size_t>(damaged.size(), 200)
                                                   : next() % damaged.size());
                damaged[at] = char(damaged[at] ^ (1 << (next() % 8)));
            }
            Check(damaged, "round " + std::to_string(round));
        }
    }
}

}  // namespace
}  // namespace vorlin::img
