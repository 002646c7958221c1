// The recipes against the real tool directory (tools/assemble): every tool with a real image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "fake_tools.hpp"
#include "sample_images.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/cfg/cfg.hpp"
#include "vorlin/img/exec.hpp"
#include "vorlin/img/recipes.hpp"

namespace vorlin::img {
namespace {

namespace fs = std::filesystem;
namespace t = vorlin::testing;

const char* const kTools[] = {"pngquant-mod", "advpng", "advdef",  "cjpeg-mod",
                              "gifsicle",     "cwebp",  "gif2webp"};

std::string RealToolDir() {
    if (const char* env = std::getenv("VORLIN_TOOLS_DIR"); env && *env) return env;
    return std::string(VORLIN_SOURCE_DIR) + "/build/tools";
}

class RealTools : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string dir = RealToolDir();
        for (const char* tool : kTools) {
            ASSERT_EQ(::access((dir + "/" + tool).c_str(), X_OK), 0)
                << "the real tool directory " << dir << " lacks " << tool
                << ": run scripts/build (or tools/assemble DIR and set VORLIN_TOOLS_DIR)";
        }
        saved_ = cfg::CFG.BinDir;
        cfg::CFG.BinDir = dir;
    }
    void TearDown() override { cfg::CFG.BinDir = saved_; }

    std::string Put(const std::string& name, const std::string& bytes) {
        t::WriteFile(dir_.Sub(name), bytes);
        return dir_.Sub(name);
    }

    t::TempDir dir_;
    t::LogCapture log_;

  private:
    std::string saved_;
};

// Decodes a WebP file with Debian's webp tools (dwebp takes still images only, so an animation
// gives its first frame to it through webpmux).
t::Decoded DecodeWebp(const std::string& webp, const std::string& frame, const std::string& png) {
    const std::string toolDir = cfg::CFG.BinDir;
    cfg::CFG.BinDir = "/usr/bin";
    std::string still = webp;
    t::Decoded failed;
    fs::remove(frame);
    fs::remove(png);
    if (t::ReadFile(webp).find("ANMF") != std::string::npos) {
        // webpmux reports "Saved file ..." on standard error: judge by the file it leaves.
        Execute("webpmux", {"-get", "frame", "1", webp, "-o", frame});
        still = frame;
        if (!fs::exists(frame)) failed.error = "webpmux could not take the first frame";
    }
    auto run = Execute("dwebp", {"-quiet", still, "-o", png});
    cfg::CFG.BinDir = toolDir;
    if (!failed.error.empty()) return failed;
    if (run.err) {
        failed.error = "dwebp: " + run.err.Text();
        return failed;
    }
    return t::DecodeSample(t::ReadFile(png));
}

using Recipe = std::function<Result<std::string>(const std::string&, const std::string&)>;

TEST_F(RealTools, EachFormatComesOutSmallerAndWhole) {
    struct Case {
        const char* name;
        const char* file;  // blanks and non-ASCII bytes on purpose
        std::string bytes;
        Recipe recipe;
        bool inPlace;
        int width, height;
    };
    const Case cases[] = {
        {"photo_png", "ph oto \xc3\xa9.png", t::MakePhotoPng(160, 120, false), CompressPng, false,
         160, 120},
        {"photo_png_srgb_in_place", "srgb.png", t::MakePhotoPng(160, 120, true), CompressPng, true,
         160, 120},
        {"flat_png_in_place", "flat.png", t::MakeFlatPng(200, 100), CompressPng, true, 200, 100},
        {"noise_png_exit_99_still_packs", "noise.png", t::MakeNoisePng(64, 64), CompressPng, true,
         64, 64},
        {"jpeg", "a photo.jpg", t::MakeJpeg(320, 240, 95), Cjpeg, false, 320, 240},
        {"jpeg_in_place", "same.jpg", t::MakeJpeg(320, 240, 95), Cjpeg, true, 320, 240},
        {"gif", "an im.gif", t::MakeGif(120, 90, 3), Gifsicle, false, 120, 90},
        {"gif_in_place", "same.gif", t::MakeGif(120, 90, 3), Gifsicle, true, 120, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        ASSERT_TRUE(t::DecodeSample(c.bytes).ok) << "fixture must decode";
        const std::string in = Put(c.file, c.bytes);
        const std::string out = c.inPlace ? in : dir_.Sub(std::string("out ") + c.file);
        auto [bytes, err] = c.recipe(in, out);
        ASSERT_FALSE(err) << err.Text();
        const std::string result = t::ReadFile(out);
        EXPECT_LT(result.size(), c.bytes.size());
        auto decoded = t::DecodeSample(result);
        EXPECT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.width, c.width);
        EXPECT_EQ(decoded.height, c.height);
    }
    // The noise image went on to advpng after pngquant-mod gave up with exit code 99.
    EXPECT_EQ(log_.CountLines("/pngquant-mod:  exit status 99"), 1) << log_.Text();
}

TEST_F(RealTools, WebpConversionsDecode) {
    struct Case {
        const char* file;  // the name lies about the content: detection goes by bytes
        std::string bytes;
    };
    const Case cases[] = {
        {"png-data.jpg", t::MakePhotoPng(96, 64, true)},
        {"jpeg-data.gif", t::MakeJpeg(96, 64, 90)},
        {"gif-data.png", t::MakeGif(96, 64, 2)},
    };
    for (const auto& c : cases) {
        for (bool lossless : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (lossless ? " lossless" : " lossy"));
            const std::string in = Put(c.file, c.bytes);
            const std::string out = dir_.Sub(std::string("out ") + c.file + ".webp");
            auto [bytes, err] = CompressWebp(in, out, lossless);
            ASSERT_FALSE(err) << err.Text();
            EXPECT_NE(bytes.find("bytes"), std::string::npos) << "the tool's own report";
            const std::string webp = t::ReadFile(out);
            ASSERT_GT(webp.size(), 12u);
            EXPECT_EQ(webp.substr(0, 4), "RIFF");
            EXPECT_EQ(webp.substr(8, 4), "WEBP");
            auto png = DecodeWebp(out, dir_.Sub("frame.webp"), dir_.Sub("decoded.png"));
            EXPECT_TRUE(png.ok) << png.error;
            EXPECT_EQ(png.width, 96);
            EXPECT_EQ(png.height, 64);
        }
    }
}

TEST_F(RealTools, BadInputFailsCleanly) {
    const std::string png = t::MakePhotoPng(64, 64, false);
    const std::string jpeg = t::MakeJpeg(64, 64, 95);
    const std::string gif = t::MakeGif(64, 64, 2);
    struct Case {
        const char* name;
        std::string bytes;
        Recipe recipe;
        const char* wantInError;  // "" when any error text will do
    };
    auto webpLossy = [](const std::string& in, const std::string& out) {
        return CompressWebp(in, out, false);
    };
    const Case cases[] = {
        {"empty_png", "", CompressPng, "status"},
        {"truncated_png", png.substr(0, png.size() / 2), CompressPng, "status"},
        {"empty_jpeg", "", Cjpeg, ""},
        {"truncated_jpeg", jpeg.substr(0, jpeg.size() / 2), Cjpeg, "Premature end of JPEG file"},
        {"jpeg_named_png_to_pngquant", jpeg, CompressPng, "status"},
        {"empty_gif", "", Gifsicle, ""},
        {"truncated_gif", gif.substr(0, gif.size() / 2), Gifsicle, ""},
        {"empty_to_webp", "", webpLossy, "unsupported format for webp compressions"},
        {"bmp_header_to_webp", "BM" + std::string(60, '\0'), webpLossy,
         "unsupported format for webp compressions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Put(std::string("bad ") + c.name, c.bytes);
        const std::string out = dir_.Sub(std::string("out ") + c.name);
        auto [bytes, err] = c.recipe(in, out);
        ASSERT_TRUE(err) << "must fail";
        EXPECT_NE(err.Text().find(c.wantInError), std::string::npos) << err.Text();
    }
}

}  // namespace
}  // namespace vorlin::img
