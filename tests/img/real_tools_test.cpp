// The recipes against the real tool directory (tools/assemble): every tool with a real image.
#include "support/real_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sample_images.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/exec.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/output_formats.hpp"
#include "vorlin/img/recipes.hpp"

namespace vorlin::img {
namespace {

using vorlin::testing::RealToolDir;

namespace fs = std::filesystem;
namespace t = vorlin::testing;

// Shared ground for the tests below: a runner on the real tool directory, a scratch directory and
// a log capture. GoogleTest builds a new fixture for each test, so files and captured log lines
// never carry over from one test to the next.
class RealTools : public ::testing::Test {
  protected:
    // Walks the tools named by the output formats and stops at the first one that is not
    // executable. A fatal failure here makes GoogleTest skip the test body, so an incomplete
    // directory shows up as this message and not as a string of failed recipes.
    void SetUp() override {
        const std::string dir = RealToolDir();
        for (const OutputFormat& format : OutputFormats()) {
            for (std::string_view tool : format.tools) {
                // An empty name would leave just the directory path plus a slash, and the check
                // would then look at the directory itself instead of a tool.
                if (tool.empty()) continue;
                ASSERT_EQ(::access((dir + "/" + std::string(tool)).c_str(), X_OK), 0)
                    << "the real tool directory " << dir << " lacks " << tool
                    << ": run scripts/build (or tools/assemble DIR and set VORLIN_TOOLS_DIR)";
            }
        }
    }

    std::string Put(const std::string& name, const std::string& bytes) {
        t::WriteFile(dir_.Sub(name), bytes);
        return dir_.Sub(name);
    }

    // Built with the fixture, so before SetUp has checked the directory; the test bodies use it
    // only after that check has passed.
    const ToolRunner tools_{RealToolDir()};
    t::TempDir dir_;
    // Holds the log of the current test only. The noise case relies on this: it expects exactly
    // one line with exit status 99 over the whole table, so no other row may produce one.
    t::LogCapture log_;
};

// Decodes a WebP file with Debian's webp tools (dwebp takes still images only, so an animation
// gives its first frame to it through webpmux).
t::Decoded DecodeWebp(const std::string& webp, const std::string& frame, const std::string& png) {
    const ToolRunner debian("/usr/bin");
    std::string still = webp;
    t::Decoded failed;
    // Callers pass the same two paths for each case. Without these removals a file left by an
    // earlier case could pass for this one's result, since success is judged by whether the frame
    // exists and by what the PNG decodes to.
    fs::remove(frame);
    fs::remove(png);
    // ANMF is the tag of an animation frame's chunk in the WebP container. A still file has no
    // such chunk and goes to dwebp as it is.
    if (t::ReadFile(webp).find("ANMF") != std::string::npos) {
        // webpmux reports "Saved file ..." on standard error: judge by the file it leaves.
        debian.Execute("webpmux", {"-get", "frame", "1", webp, "-o", frame});
        still = frame;
        // Only noted here; dwebp still runs on the absent frame, and the return after it reports
        // this message first, because dwebp's own error would merely be a consequence.
        if (!fs::exists(frame)) failed.error = "webpmux could not take the first frame";
    }
    auto run = debian.Execute("dwebp", {"-quiet", still, "-o", png});
    if (!failed.error.empty()) return failed;
    if (run.err) {
        failed.error = "dwebp: " + run.err.Text();
        return failed;
    }
    // Turns the PNG into the size and status that the caller checks, so a dwebp run that ended
    // well but wrote a broken picture still counts as a failure.
    return t::DecodeSample(t::ReadFile(png));
}

// Runs one of Debian's decoders (not part of the tool directory); judged by the file it leaves.
void RunDecoder(const std::string& tool, const std::vector<std::string>& args) {
    ToolRunner("/usr/bin").Execute(tool, args);
}

using Recipe =
    std::function<Result<std::string>(const ToolRunner&, const std::string&, const std::string&)>;

// A conversion as the table runs it: the input's format detected first.
template <auto Convert>
Result<std::string> Detected(const ToolRunner& tools, const std::string& in,
                             const std::string& out) {
    // Convert is a template argument, which makes Detected<CompressAvif> a plain three-argument
    // function that fits Recipe beside CompressPng or Cjpeg. The format is read from the file at
    // `in`, so that file must be written before the call.
    return Convert(tools, DetectFileFormat(in), in, out);
}

// Runs each recipe to a separate output or over its own input, then asks two things of the result:
// fewer bytes than went in, and a full decode at the original size. Either alone would not do, as
// a cut-off file is smaller too.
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
        // Guards the test's own data: a broken fixture would otherwise look like a fault of the
        // recipe.
        ASSERT_TRUE(t::DecodeSample(c.bytes).ok) << "fixture must decode";
        const std::string in = Put(c.file, c.bytes);
        // For in-place rows both paths are the same file. The other rows get a prefix with a
        // blank, so "a photo.jpg" goes to "out a photo.jpg" and output paths with blanks are
        // exercised as well.
        const std::string out = c.inPlace ? in : dir_.Sub(std::string("out ") + c.file);
        auto [bytes, err] = c.recipe(tools_, in, out);
        ASSERT_FALSE(err) << err.Text();
        const std::string result = t::ReadFile(out);
        // Compared with the bytes in memory, not with the file at `in`, which an in-place run has
        // already replaced.
        EXPECT_LT(result.size(), c.bytes.size());
        EXPECT_TRUE(t::DecodesAs(result, c.width, c.height));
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
        // Each input is converted twice, lossy and then lossless, to the same output path, so the
        // file must be read and decoded before the next round.
        for (bool lossless : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (lossless ? " lossless" : " lossy"));
            const std::string in = Put(c.file, c.bytes);
            const std::string out = dir_.Sub(std::string("out ") + c.file + ".webp");
            auto [bytes, err] = CompressWebp(tools_, DetectFileFormat(in), in, out, lossless);
            ASSERT_FALSE(err) << err.Text();
            EXPECT_NE(bytes.find("bytes"), std::string::npos) << "the tool's own report";
            const std::string webp = t::ReadFile(out);
            // A WebP file starts with a 12-byte header: "RIFF" at 0, a 4-byte size at 4, "WEBP" at
            // 8. The fatal check comes first because substr(8, 4) throws on a string shorter than
            // 8 bytes.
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

TEST_F(RealTools, AvifAndJxlConversionsDecode) {
    // The GIF made into a private temporary PNG for avifenc must not outlive the recipe.
    const std::string tmp = dir_.Sub("tmp");
    // The directory has to exist before TMPDIR names it, or a recipe could not create its
    // temporary file there.
    fs::create_directories(tmp);
    // Points TMPDIR at the test's directory for the rest of the scope. The destructor puts the old
    // state back even when an ASSERT leaves the test early, and it runs before the fixture and its
    // dir_ are destroyed.
    struct TmpDirSetting {
        std::optional<std::string> saved;
        explicit TmpDirSetting(const std::string& dir) {
            // Copied into a string because the setenv that follows may invalidate the pointer
            // getenv returned.
            if (const char* v = std::getenv("TMPDIR")) saved = v;
            ::setenv("TMPDIR", dir.c_str(), 1);
        }
        ~TmpDirSetting() {
            // The optional tells a variable that was unset from one set to an empty value, and
            // each goes back to exactly what it was.
            if (saved)
                ::setenv("TMPDIR", saved->c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
    } tmpSetting(tmp);

    // How strict the comparison is. AVIF rows only have to decode at the right size, JXL rows from
    // PNG or GIF must give back identical pixels, and a JPEG sent to JXL must be restored byte for
    // byte.
    enum Check { kDecodes, kSamePixels, kSameJpeg };
    struct Case {
        const char* name;
        const char* file;  // names lie about the content on purpose: detection goes by bytes
        std::string bytes;
        bool jxl;
        Check check;
        int width, height;
    };
    // The GIFs here have a single frame, since both conversions refuse animated ones, as the error
    // table of the next test expects.
    const Case cases[] = {
        {"avif_photo_png", "photo \xc3\xa9.png", t::MakePhotoPng(160, 120, true), false, kDecodes,
         160, 120},
        {"avif_flat_png_alpha", "flat.png", t::MakeFlatPng(200, 100), false, kDecodes, 200, 100},
        {"avif_jpeg", "jpeg-data.png", t::MakeJpeg(320, 240, 95), false, kDecodes, 320, 240},
        {"avif_still_gif", "still.gif", t::MakeGif(120, 90, 1), false, kDecodes, 120, 90},
        {"jxl_photo_png", "photo.png", t::MakePhotoPng(160, 120, true), true, kSamePixels, 160,
         120},
        {"jxl_flat_png_alpha", "flat b.png", t::MakeFlatPng(200, 100), true, kSamePixels, 200, 100},
        {"jxl_jpeg_transcoded", "a photo.jpg", t::MakeJpeg(320, 240, 95), true, kSameJpeg, 320,
         240},
        {"jxl_still_gif", "still b.gif", t::MakeGif(120, 90, 1), true, kSamePixels, 120, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Put(c.file, c.bytes);
        const std::string out = dir_.Sub(std::string("out ") + c.file + (c.jxl ? ".jxl" : ".avif"));
        auto [bytes, err] = c.jxl ? Detected<CompressJxl>(tools_, in, out)
                                  : Detected<CompressAvif>(tools_, in, out);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(t::ReadFile(in), c.bytes) << "the input is never written";
        const std::string result = t::ReadFile(out);
        EXPECT_LT(result.size(), c.bytes.size());
        // Checked after each case, so a leftover file is blamed on the conversion that made it.
        EXPECT_TRUE(fs::is_empty(tmp)) << "temporary files left behind";
        if (!c.jxl) {
            // The file opens with a box: 4 bytes of size, then the type "ftyp" and the major brand
            // "avif", which together fill bytes 4 to 11.
            EXPECT_EQ(result.substr(4, 8), "ftypavif");
        }

        if (c.check == kSameJpeg) {
            // djxl rebuilds the very JPEG that went in, byte for byte.
            const std::string back = dir_.Sub(std::string("back ") + c.name + ".jpg");
            RunDecoder("djxl", {out, back, "--quiet"});
            ASSERT_TRUE(fs::exists(back)) << log_.Text();
            // A plain boolean comparison keeps a failure from printing whole binary files; the
            // pixel comparison below does the same.
            EXPECT_TRUE(t::ReadFile(back) == c.bytes) << "the JPEG bytes differ";
            continue;
        }
        // The case name makes this path unique within the table, so a file found here can only
        // come from this case's decoder run, whose exit status is not looked at.
        const std::string png = dir_.Sub(std::string("decoded ") + c.name + ".png");
        if (c.jxl)
            RunDecoder("djxl", {out, png, "--quiet"});
        else
            RunDecoder("avifdec", {"--depth", "8", out, png});
        ASSERT_TRUE(fs::exists(png)) << log_.Text();
        const std::string decodedPng = t::ReadFile(png);
        ASSERT_TRUE(t::DecodesAs(decodedPng, c.width, c.height));
        if (c.check == kSamePixels) {
            const auto want = t::RgbaPixels(c.bytes);
            // RgbaPixels returns an empty vector for bytes it cannot decode. Without this check,
            // two failed decodes would compare as equal pixels.
            ASSERT_FALSE(want.empty());
            EXPECT_TRUE(t::RgbaPixels(decodedPng) == want) << "pixels changed";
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
    // Fixes the lossless flag to false so that CompressWebp, which takes one argument more than
    // the others, fits the Recipe type.
    auto webpLossy = [](const ToolRunner& tools, const std::string& in, const std::string& out) {
        return CompressWebp(tools, DetectFileFormat(in), in, out, false);
    };
    const std::string animated = t::MakeGif(64, 64, 3);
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
        {"empty_to_avif", "", Detected<CompressAvif>, "unsupported format for avif compressions"},
        {"truncated_png_to_avif", png.substr(0, png.size() / 2), Detected<CompressAvif>, ""},
        {"truncated_jpeg_to_avif", jpeg.substr(0, jpeg.size() / 2), Detected<CompressAvif>,
         "Premature end of JPEG file"},
        {"truncated_gif_to_avif", gif.substr(0, gif.size() / 2), Detected<CompressAvif>, "gif: "},
        {"animated_gif_to_avif", animated, Detected<CompressAvif>,
         "animated gif: not converted to avif"},
        {"animated_gif_to_jxl", animated, Detected<CompressJxl>,
         "animated gif: not converted to jxl"},
        {"empty_to_jxl", "", Detected<CompressJxl>, "unsupported format for jxl compressions"},
        {"truncated_png_to_jxl", png.substr(0, png.size() / 2), Detected<CompressJxl>, ""},
        {"truncated_jpeg_to_jxl", jpeg.substr(0, jpeg.size() / 2), Detected<CompressJxl>, ""},
        {"truncated_gif_to_jxl", gif.substr(0, gif.size() / 2), Detected<CompressJxl>, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Put(std::string("bad ") + c.name, c.bytes);
        const std::string out = dir_.Sub(std::string("out ") + c.name);
        auto [bytes, err] = c.recipe(tools_, in, out);
        ASSERT_TRUE(err) << "must fail";
        // Searching for "" gives position 0, never npos, so rows with an empty expectation accept
        // any error text.
        EXPECT_NE(err.Text().find(c.wantInError), std::string::npos) << err.Text();
        EXPECT_EQ(t::ReadFile(in), c.bytes) << "the input is never written";
    }
}

}  // namespace
}  // namespace vorlin::img
