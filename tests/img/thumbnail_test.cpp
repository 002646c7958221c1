/*
 * Runs MakeThumbnail on real files in a temporary folder and checks the size, pixel type, error
 * text and memory accounting that come back. The fixture writes encoded bytes to a file, and
 * MakeThumbnail gets that path with a MemoryBudget that it must leave at zero use when it is done.
 * One table test carries the result on through PNGImageToBytes and parses the PNG again, so it
 * covers the whole way from source file to written thumbnail. The budget tests use small budgets
 * of their own to force a refusal or a wait.
 */
#include "vorlin/img/thumbnail.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "image_fixtures.hpp"
#include "png_reader.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/png_encode.hpp"

namespace vorlin::img {
namespace {

using namespace fixtures;

// GoogleTest builds a new fixture for each test, so files and reservations do not carry over from
// one test to the next.
class Thumbnail : public ::testing::Test {
  protected:
    std::string Put(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.Sub(name);
        testing::WriteFile(path, bytes);
        return path;
    }
    testing::TempDir dir_;
    util::MemoryBudget budget_{kThumbnailMemoryBudget};
};

// Repeats the bytes of px once per pixel, so the result holds pixels * px.size() bytes: Flat(400,
// {1, 2, 3, 255}) gives the 1600 bytes of a 20 x 20 RGBA picture.
std::vector<uint8_t> Flat(size_t pixels, std::initializer_list<uint8_t> px) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < pixels; ++i) out.insert(out.end(), px);
    return out;
}

TEST_F(Thumbnail, SizesFitTheBox) {
    struct Case {
        uint32_t w, h, ew, eh;
    };
    // The expected sizes follow from fitting the width first, with integer division, and then the
    // height if it is still over 400. 1201 x 1200 gives 1200 * 400 / 1201 = 399. 999 x 1000 gives
    // 1000 * 400 / 999 = 400, which fits, so the width stays 400 too. For 4000 x 3 the division
    // gives 0, and the side is held at 1.
    const Case cases[] = {{1000, 500, 400, 200},  {500, 1000, 200, 400}, {401, 401, 400, 400},
                          {1201, 1200, 400, 399}, {999, 1000, 400, 400}, {4000, 3, 400, 1},
                          {3, 4000, 1, 400}};
    for (const Case& c : cases) {
        const std::string path = Put(
            "g.png", EncodePng({c.w, c.h, PNG_COLOR_TYPE_GRAY, 8, Noise(size_t{c.w} * c.h, c.w)}));
        auto r = MakeThumbnail(path, budget_);
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.value.width, c.ew) << c.w << "x" << c.h;
        EXPECT_EQ(r.value.height, c.eh) << c.w << "x" << c.h;
        // Grey stays at one byte per pixel through the scaling; std::get throws, and so fails the
        // test, if the result has another pixel type.
        EXPECT_EQ(std::get<Gray8Pixels>(r.value.pixels).pix.size(), size_t{c.ew} * c.eh);
    }
}

TEST_F(Thumbnail, ImagesThatFitComeBackAsDecoded) {
    struct Case {
        uint32_t w, h;
    };
    // 400 x 400 lies exactly on the limit and must still count as fitting.
    for (const Case& c : {Case{400, 400}, Case{400, 10}, Case{1, 1}}) {
        const std::string bytes =
            EncodePng({c.w, c.h, PNG_COLOR_TYPE_RGBA, 8, Noise(size_t{c.w} * c.h * 4, 9)});
        auto r = MakeThumbnail(Put("f.png", bytes), budget_);
        ASSERT_FALSE(r.err) << r.err.Text();
        // Decoding the same bytes directly gives the reference: a picture that fits must come back
        // equal to it, with its alpha not multiplied into the colours.
        auto decoded = DecodeImage({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        EXPECT_EQ(r.value, decoded.value);
        EXPECT_FALSE(std::get<RGBA8Pixels>(r.value.pixels).premultiplied);
    }
}

TEST_F(Thumbnail, FormatByContentNotName) {
    auto png = MakeThumbnail(
        Put("really-a-png.jpg", EncodePng({3, 2, PNG_COLOR_TYPE_GRAY, 8, Noise(6, 1)})), budget_);
    ASSERT_FALSE(png.err) << png.err.Text();
    EXPECT_TRUE(std::holds_alternative<Gray8Pixels>(png.value.pixels));

    for (const char* name : {"bitmap.png", "picture.webp", "empty.gif"}) {
        // The lengths are given because the strings hold zero bytes, at which a plain C string
        // would end. The first two contents start like a BMP and a WebP file, the third is empty,
        // and all three must end in the same error.
        const std::string content =
            std::string(name) == "bitmap.png"     ? std::string("BM\x3a\0\0\0\0\0\0\0", 10)
            : std::string(name) == "picture.webp" ? std::string("RIFF\x1a\0\0\0WEBPVP8 ", 16)
                                                  : std::string();
        auto r = MakeThumbnail(Put(name, content), budget_);
        EXPECT_TRUE(r.err == kErrorUnknownFormat) << name << ": " << r.err.Text();
    }
}

TEST_F(Thumbnail, MissingFileGivesTheOpenError) {
    auto r = MakeThumbnail(dir_.Sub("gone.png"), budget_);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("No such file or directory"), std::string::npos) << r.err.Text();
    EXPECT_NE(r.err.Text().find("gone.png"), std::string::npos) << r.err.Text();
}

TEST_F(Thumbnail, TruncatedFileGivesTheDecodersError) {
    const std::string jpeg =
        EncodeJpeg({JpegParams::Kind::YCbCr, 500, 300, 2, 2, Noise(500 * 300 * 3, 5)});
    // Half of the file is enough to start decoding but not to finish. The error must come through
    // with its text unchanged, and no partly decoded picture may come with it.
    auto r = MakeThumbnail(Put("cut.jpg", jpeg.substr(0, jpeg.size() / 2)), budget_);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), "jpeg: Premature end of JPEG file");
    EXPECT_EQ(r.value.width, 0u);
}

// From file to PNG bytes: the colour type and depth a thumbnail ends up with per kind of source.
TEST_F(Thumbnail, PngWrittenPerKindOfSource) {
    const std::vector<PaletteEntry> pal = {{255, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 255}};
    // Makes a square GIF whose upper half has palette index 0 and whose lower half has index 1.
    // With a transparent index the first pixel is set to it, so that transparency is really used;
    // -1 makes the GIF opaque.
    auto gifOf = [&](uint16_t side, int transparent) {
        GifFrame f{0, 0, side, side, std::vector<uint8_t>(size_t{side} * side, 0), {}, transparent};
        for (size_t i = 0; i < f.pix.size(); ++i) f.pix[i] = (i / side < side / 2) ? 0 : 1;
        if (transparent >= 0) f.pix[0] = uint8_t(transparent);
        return EncodeGif(side, side, pal, {f});
    };
    struct Case {
        const char* name;
        std::string file;
        uint32_t width;
        int colorType, depth;
        bool trns;
    };
    // PNG colour types: 0 is grey, 2 RGB, 3 palette, 6 RGBA. A GIF of side 300 fits the box and
    // keeps its palette, with the transparency in tRNS. At 800 it is scaled, which blends colours,
    // and becomes 16-bit RGB, or RGBA when it has a transparent pixel. The opaque RGBA source
    // loses its alpha channel, since every alpha value is 255.
    const Case cases[] = {
        {"colour jpeg 300",
         EncodeJpeg({JpegParams::Kind::YCbCr, 300, 300, 2, 2, Noise(300 * 300 * 3, 1)}), 300, 2, 16,
         false},
        {"colour jpeg 900",
         EncodeJpeg({JpegParams::Kind::YCbCr, 900, 450, 2, 1, Noise(900 * 450 * 3, 2)}), 400, 2, 16,
         false},
        {"grey jpeg", EncodeJpeg({JpegParams::Kind::Gray, 500, 500, 1, 1, Noise(500 * 500, 3)}),
         400, 0, 8, false},
        {"cmyk jpeg", EncodeJpeg({JpegParams::Kind::CMYK, 30, 30, 1, 1, Noise(30 * 30 * 4, 4)}), 30,
         2, 16, false},
        {"gif 300 transparent", gifOf(300, 2), 300, 3, 8, true},
        {"gif 300 opaque", gifOf(300, -1), 300, 3, 8, false},
        {"gif 800 opaque", gifOf(800, -1), 400, 2, 16, false},
        {"gif 800 transparent", gifOf(800, 2), 400, 6, 16, false},
        {"opaque rgba png", EncodePng({20, 20, PNG_COLOR_TYPE_RGBA, 8, Flat(400, {1, 2, 3, 255})}),
         20, 2, 8, false},
        {"translucent rgba png 600",
         EncodePng({600, 20, PNG_COLOR_TYPE_RGBA, 8, Flat(12000, {1, 2, 3, 9})}), 400, 6, 8, false},
        {"rgb16 png 600", EncodePng({600, 20, PNG_COLOR_TYPE_RGB, 16, Noise(600 * 20 * 6, 5)}), 400,
         2, 16, false},
    };
    for (const Case& c : cases) {
        auto thumb = MakeThumbnail(Put("src.bin", c.file), budget_);
        ASSERT_FALSE(thumb.err) << c.name << ": " << thumb.err.Text();
        auto png = PNGImageToBytes(thumb.value);
        ASSERT_FALSE(png.err) << c.name << ": " << png.err.Text();
        const auto p = testpng::Parse(png.value);
        EXPECT_EQ(p.error, "") << c.name;
        EXPECT_EQ(p.width, c.width) << c.name;
        EXPECT_EQ(p.colorType, c.colorType) << c.name;
        EXPECT_EQ(p.depth, c.depth) << c.name;
        bool hasTrns = false;
        for (const auto& ch : p.chunks) hasTrns = hasTrns || ch.type == "tRNS";
        EXPECT_EQ(hasTrns, c.trns) << c.name;
        // IHDR is chunk 0, so PLTE has to follow it directly. The nine bytes are red, blue and
        // green in source order; green must stay even in the opaque GIF, where no pixel uses it.
        if (c.colorType == 3) {
            EXPECT_EQ(p.chunks[1].type, "PLTE");
            EXPECT_EQ(p.chunks[1].data.substr(0, 9), std::string("\xff\0\0\0\0\xff\0\xff\0", 9))
                << c.name;
        }
        // libpng reads the file as well, so the check does not rest on the test's own parser
        // alone.
        EXPECT_TRUE(testpng::LibpngReads(png.value)) << c.name;
    }
}

// A small file of a large picture: 1000 x 1000 RGBA, one colour.
std::string LargeFlatPng() {
    return EncodePng({1000, 1000, PNG_COLOR_TYPE_RGBA, 8, Flat(1000 * 1000, {1, 2, 3, 4})});
}

TEST_F(Thumbnail, MoreThanTheWholeBudgetFailsClearly) {
    // The decoded pixels alone take 1000 * 1000 * 4 = 4,000,000 bytes, more than the whole 1 MiB.
    // Waiting could never help, so the call has to fail at once.
    util::MemoryBudget small(std::uint64_t{1} << 20);
    const std::string path = Put("large.png", LargeFlatPng());
    auto r = MakeThumbnail(path, small);
    ASSERT_TRUE(r.err);
    // rfind with position 0 matches only at the start, so this tests a prefix.
    EXPECT_EQ(r.err.Text().rfind("thumbnail of " + path + ": needs ", 0), 0u) << r.err.Text();
    EXPECT_NE(r.err.Text().find("more than the 1 MiB all decodes share"), std::string::npos)
        << r.err.Text();
    EXPECT_EQ(small.InUse(), 0u);
}

// Polls until `done` holds; false after 10 s (only a hang takes that long).
template <typename Done>
bool Eventually(Done done) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms))
        if (done()) return true;
    // A last look, for a condition that came true during the final sleep.
    return done();
}

// Where others hold the budget, a thumbnail waits for them, without holding a part: its file
// fits beside them, its pixels do not, so it lets go and waits for the whole.
TEST_F(Thumbnail, WaitsForItsShareOfTheBudget) {
    util::MemoryBudget budget(std::uint64_t{16} << 20);
    auto others = budget.Reserve(std::uint64_t{12} << 20, "others");
    ASSERT_FALSE(others.err);
    const std::string path = Put("large.png", LargeFlatPng());
    Result<Raster> thumb;
    std::thread decoding([&] { thumb = MakeThumbnail(path, budget); });
    // The outcome is kept and checked after the join: leaving the test early would destroy a
    // joinable std::thread, which ends the whole program.
    const bool waited = Eventually([&] { return budget.Waiting() == 1; });
    EXPECT_EQ(budget.InUse(), std::uint64_t{12} << 20);  // it holds nothing while it waits
    // This must come before the join, because the decoding thread cannot go on until the memory is
    // given back.
    others.value.Release();
    decoding.join();
    EXPECT_TRUE(waited);
    ASSERT_FALSE(thumb.err) << thumb.err.Text();
    EXPECT_EQ(thumb.value.width, 400u);
    EXPECT_EQ(budget.InUse(), 0u);
}

TEST_F(Thumbnail, HugeFilesAreNotRead) {
    const std::string path = dir_.Sub("huge.png");
    // Starts from a valid PNG and extends it to one byte over the limit, so that its size is the
    // reason for the refusal and not its content.
    std::filesystem::resize_file(Put("huge.png", EncodePng({1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}})),
                                 kMaxImageFileBytes + 1);
    auto r = MakeThumbnail(path, budget_);
    EXPECT_NE(r.err.Text().find("larger than 1073741824 bytes"), std::string::npos) << r.err.Text();
    EXPECT_EQ(budget_.InUse(), 0u);
}

#ifndef _WIN32  // named pipes and /dev/zero
TEST_F(Thumbnail, PipesAndDevicesAreRefusedNotRead) {
    const std::string pipe = dir_.Sub("pipe.png");
    // Opening a pipe for reading normally blocks until a writer comes, and none does here;
    // /dev/zero never ends. An attempt to read either would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_.Sub("zero.png"));
    // The second path is a symbolic link, so the check has to look at what the link leads to,
    // while the message names the path as given.
    for (const std::string& path : {pipe, dir_.Sub("zero.png")}) {
        auto r = MakeThumbnail(path, budget_);
        EXPECT_EQ(r.err.Text(), "open " + path + ": not a regular file");
    }
}
#endif

}  // namespace
}  // namespace vorlin::img
