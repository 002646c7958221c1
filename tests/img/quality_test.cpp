// The quality measurement: against itself, against libjxl's own butteraugli_main on real
// encoders' results, and its rules for alpha, damaged files, sizes and the pixel limit.
#include "vorlin/img/quality.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "sample_images.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/exec.hpp"

namespace vorlin::img {
namespace {

namespace t = vorlin::testing;

// The tool folder (VORLIN_TOOLS_DIR or build/tools) for the project's encoders, else Debian's.
std::string ToolFor(const std::string& name) {
    std::string dir = std::string(VORLIN_SOURCE_DIR) + "/build/tools";
    if (const char* env = std::getenv("VORLIN_TOOLS_DIR"); env && *env) dir = env;
    return ::access((dir + "/" + name).c_str(), X_OK) == 0 ? dir : "/usr/bin";
}

std::string RunTool(const std::string& name, const std::vector<std::string>& args) {
    auto run = ToolRunner(ToolFor(name)).ExecuteWithNotes(name, args);
    EXPECT_FALSE(run.err) << name << ": " << run.err.Text();
    return run.value.out;
}

// A straight RGBA PNG of width x height from its samples.
std::string RgbaPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
    return fixtures::EncodePng({.width = width, .height = height, .colorType = 6, .data = rgba});
}

class Quality : public ::testing::Test {
  protected:
    std::string Put(const std::string& name, const std::string& bytes) {
        t::WriteFile(dir_.Sub(name), bytes);
        return dir_.Sub(name);
    }
    t::TempDir dir_;
};

TEST_F(Quality, APictureAgainstItselfIsZero) {
    const std::vector<std::string> files = {
        Put("photo.png", t::MakePhotoPng(96, 64, true)),
        Put("photo.jpg", t::MakeJpeg(96, 64, 80)),
        Put("anim.gif", t::MakeGif(40, 30, 3)),
        Put("flat.png", t::MakeFlatPng(50, 40)),
    };
    for (const std::string& file : files) {
        auto q = MeasureQuality(file, file);
        ASSERT_FALSE(q.err) << file << ": " << q.err.Text();
        EXPECT_EQ(q.value.distance, 0.0) << file;
        EXPECT_FALSE(q.value.scaled);
    }
}

// The reference: butteraugli_main on the same pair (WebP and AVIF decoded to PNG by Debian's
// dwebp and avifdec, which it cannot read). Its first line is the max-norm distance.
TEST_F(Quality, AgreesWithTheReferenceToolWithinFourPercent) {
    const std::string png = Put("photo.png", t::MakePhotoPng(256, 192, true));
    struct Case {
        std::string name;
        std::string tool;
        std::vector<std::string> args;  // the output path is appended where the tool wants it
        std::string decoder;            // Debian's decoder to PNG for the reference, or ""
    };
    const std::vector<Case> cases = {
        {"q40.jpg", "cjpeg-mod", {"-quality", "40", png}, ""},
        {"q90.jpg", "cjpeg-mod", {"-quality", "90", png}, ""},
        {"q30.webp", "cwebp", {"-quiet", "-q", "30", png, "-o"}, "dwebp"},
        {"q85.webp", "cwebp", {"-quiet", "-q", "85", png, "-o"}, "dwebp"},
        {"q-low.avif", "avifenc", {"--min", "40", "--max", "50", png}, "avifdec"},
        {"q-high.avif", "avifenc", {"--min", "10", "--max", "20", png}, "avifdec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir_.Sub(c.name);
        std::vector<std::string> args = c.args;
        if (c.tool == "cjpeg-mod") {
            Put(c.name, RunTool(c.tool, args));
        } else {
            args.push_back(out);
            RunTool(c.tool, args);
        }
        std::string reference = out;
        if (!c.decoder.empty()) {
            reference = out + ".png";
            RunTool(c.decoder, c.decoder == "dwebp"
                                   ? std::vector<std::string>{"-quiet", out, "-o", reference}
                                   : std::vector<std::string>{out, reference});
        }
        const std::string printed = RunTool("butteraugli_main", {png, reference});
        ASSERT_FALSE(printed.empty());
        const double expected = std::stod(printed);

        auto q = MeasureQuality(png, out);
        ASSERT_FALSE(q.err) << q.err.Text();
        std::printf("%-9s ours %.4f  butteraugli_main %.4f  (%+.2f %%)\n", c.name.c_str(),
                    q.value.distance, expected, 100 * (q.value.distance - expected) / expected);
        EXPECT_GT(expected, 0.0);
        // On these pairs ours read 1.4 to 2.9 % above the tool, never below, so the bound leaves
        // room above that. Where it comes from is not pinned down. Not the viewing intensity
        // (80 nits on both sides; 203 or 255 raise it by half or more), nor our 8-bit sRGB
        // input: the exact sRGB curve's linear floats give the library the very same figure.
        // The tool reads a PNG's own colour chunks (a gAMA of 1/2.2 alone makes it a pure power
        // curve, 5 % lower on one pair), and converts through its colour engine, where the
        // library's interface uses its built-in curve: on chunk-free cwebp pairs ours still
        // read 0.4 to 1.1 % above it.
        EXPECT_NEAR(q.value.distance, expected, 0.04 * expected);
    }
}

// Both sides are composited onto white: colours under transparent pixels never count; a change
// of alpha counts as the change it makes on white.
TEST_F(Quality, AlphaIsMeasuredOnWhite) {
    constexpr uint32_t kW = 48, kH = 32;
    const auto picture = [&](uint8_t hiddenColour, uint8_t visibleAlpha) {
        std::vector<uint8_t> rgba(kW * kH * 4);
        for (uint32_t i = 0; i < kW * kH; ++i) {
            const bool left = i % kW < kW / 2;
            uint8_t* p = &rgba[i * 4];
            p[0] = left ? hiddenColour : 30, p[1] = left ? hiddenColour : 90;
            p[2] = left ? 255 - hiddenColour : 160, p[3] = left ? 0 : visibleAlpha;
        }
        return RgbaPng(kW, kH, rgba);
    };
    const std::string original = Put("a.png", picture(0, 255));
    struct Case {
        std::string name;
        uint8_t hiddenColour, visibleAlpha;
        bool same;
    };
    for (const Case& c : std::vector<Case>{{"hidden colours changed", 200, 255, true},
                                           {"visible half made translucent", 0, 128, false}}) {
        auto q = MeasureQuality(original, Put("b.png", picture(c.hiddenColour, c.visibleAlpha)));
        ASSERT_FALSE(q.err) << c.name << ": " << q.err.Text();
        if (c.same) {
            EXPECT_EQ(q.value.distance, 0.0) << c.name;
        } else {
            EXPECT_GT(q.value.distance, 1.0) << c.name;
        }
    }
}

TEST_F(Quality, UnmeasurablePairsGiveAnError) {
    const std::string photo = t::MakePhotoPng(64, 48, false);
    const std::string original = Put("photo.png", photo);
    struct Case {
        std::string name;
        std::string result;  // bytes of the result file; empty: no file at all
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"truncated", photo.substr(0, photo.size() / 2), ErrorKind::kCorrupt},
        {"not a picture", "plain text, no picture here", ErrorKind::kUnsupported},
        {"another size", t::MakePhotoPng(64, 47, false), ErrorKind::kInvalid},
        {"missing", "", ErrorKind::kNotFound},
    };
    for (const Case& c : cases) {
        const std::string result =
            c.result.empty() ? dir_.Sub("none.png") : Put("result.bin", c.result);
        auto q = MeasureQuality(original, result);
        ASSERT_TRUE(q.err) << c.name;
        EXPECT_EQ(q.err.Kind(), c.kind) << c.name << ": " << q.err.Text();
        // Either side may be the bad one.
        EXPECT_TRUE(MeasureQuality(result, original).err) << c.name;
    }
}

// Above the pixel limit both sides are scaled alike: a picture still measures 0 against itself,
// and a lossy result lands near its full-size figure, not far from it.
TEST_F(Quality, LargePicturesAreScaledDownAlike) {
    const std::string png = Put("photo.png", t::MakePhotoPng(200, 150, true));
    const std::string jpg = Put("photo.jpg", RunTool("cjpeg-mod", {"-quality", "30", png}));
    const MeasureOptions small{.threads = 2, .maxPixels = 100 * 75};

    auto same = MeasureQuality(png, png, small);
    ASSERT_FALSE(same.err) << same.err.Text();
    EXPECT_TRUE(same.value.scaled);
    EXPECT_EQ(same.value.distance, 0.0);

    auto full = MeasureQuality(png, jpg);
    auto scaled = MeasureQuality(png, jpg, small);
    ASSERT_FALSE(full.err || scaled.err);
    EXPECT_FALSE(full.value.scaled);
    EXPECT_TRUE(scaled.value.scaled);
    EXPECT_GT(scaled.value.distance, 0.0);
    EXPECT_LT(scaled.value.distance, full.value.distance * 1.5);
}

}  // namespace
}  // namespace vorlin::img
