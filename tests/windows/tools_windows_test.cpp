// The recipes against the Windows tool folder (scripts/windows/tools, copied to <build>/tools),
// run under Wine: each Windows optimiser on a real image, with names holding blanks and accented
// letters. The optimisers read their arguments through the ANSI code page (1252), so a name
// must be spelt in it; the server's own file handling has no such limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "sample_images.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/exec.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/recipes.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin::img {
namespace {

namespace fs = std::filesystem;
namespace t = vorlin::testing;

// VORLIN_TOOLS_DIR, else the tools folder beside this test's bin folder.
std::string WindowsToolDir() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("VORLIN_TOOLS_DIR"); env && *env) return env;
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The first parent_path drops the program's name and the second the bin folder:
    // "<build>\bin\test.exe" leads to "<build>\tools".
    const fs::path bin = fs::path(std::wstring(self, n)).parent_path();
    return platform::PathText(bin.parent_path() / "tools");
}

using Recipe = Result<std::string> (*)(const ToolRunner&, const std::string&, const std::string&);

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and its
// own log.
class WindowsTools : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing optimiser is
    // reported by its path and not as a puzzling recipe error.
    void SetUp() override {
        for (const char* tool :
             {"pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp"}) {
            ASSERT_TRUE(fs::exists(fs::path(platform::win32::Widen(tools_.ToolPath(tool)))))
                << tools_.ToolPath(tool) << " is missing: run scripts/windows/build";
        }
    }

    // Writes the bytes under the given UTF-8 name and returns the full path. It uses EXPECT
    // because GoogleTest's ASSERT macros work only in functions returning void; after a failed
    // write the test goes on and still fails.
    std::string Put(const std::string& name, const std::string& bytes) {
        const std::string path = platform::PathText(dir_.path()) + "\\" + name;
        EXPECT_FALSE(util::WriteWholeFile(path, bytes));
        return path;
    }
    std::string Read(const std::string& path) {
        auto [bytes, err] = util::ReadWholeFile(path, 1 << 30);
        EXPECT_FALSE(err) << err.Text();
        return bytes;
    }

    const ToolRunner tools_{WindowsToolDir()};
    t::TempDir dir_;
    t::LogCapture log_;
};

TEST_F(WindowsTools, EachFormatComesOutSmallerAndWhole) {
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        Recipe recipe;
        bool inPlace;
        int width, height;
    };
    // The in-place cases pass one path as both input and output. The noise image is the case where
    // pngquant-mod gives up, and the recipe must still succeed.
    const Case cases[] = {
        {"photo_png", "ph oto \xc3\xa9t\xc3\xa9.png", t::MakePhotoPng(160, 120, false), CompressPng,
         false, 160, 120},
        {"photo_png_srgb_in_place", "srgb.png", t::MakePhotoPng(160, 120, true), CompressPng, true,
         160, 120},
        {"noise_png_exit_99_still_packs", "noise.png", t::MakeNoisePng(64, 64), CompressPng, true,
         64, 64},
        {"jpeg", "a ph\xc3\xb6to.jpg", t::MakeJpeg(320, 240, 95), Cjpeg, false, 320, 240},
        {"jpeg_in_place", "same.jpg", t::MakeJpeg(320, 240, 95), Cjpeg, true, 320, 240},
        {"gif", "an \xc3\xa6 im.gif", t::MakeGif(120, 90, 3), Gifsicle, false, 120, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Put(c.file, c.bytes);
        // The output name keeps the blanks and accents and adds one more blank, "out an æ im.gif"
        // for example, so both paths given to a tool are awkward ones.
        const std::string out =
            c.inPlace ? in : platform::PathText(dir_.path()) + "\\out " + c.file;
        auto [bytes, err] = c.recipe(tools_, in, out);
        ASSERT_FALSE(err) << err.Text();
        const std::string result = Read(out);
        // Measured against the bytes in the table, not the input file, which an in-place run has
        // already overwritten.
        EXPECT_LT(result.size(), c.bytes.size());
        EXPECT_TRUE(t::DecodesAs(result, c.width, c.height));
    }
    // The noise image went on to advpng after pngquant-mod gave up with exit code 99.
    EXPECT_EQ(log_.CountLines("\\pngquant-mod.exe:  exit status 99"), 1) << log_.Text();
}

TEST_F(WindowsTools, WebpConversions) {
    const std::pair<const char*, std::string> inputs[] = {
        {"png data.png", t::MakePhotoPng(96, 64, true)},
        {"jpeg data.jpg", t::MakeJpeg(96, 64, 90)},
        {"gif data.gif", t::MakeGif(96, 64, 2)},
    };
    for (const auto& [file, bytes] : inputs) {
        for (bool lossless : {false, true}) {
            SCOPED_TRACE(std::string(file) + (lossless ? " lossless" : " lossy"));
            // Runs twice per input, so the lossless pass writes over the lossy pass's output of
            // the same name, such as "png data.png.webp".
            const std::string in = Put(file, bytes);
            const std::string out = in + ".webp";
            auto [report, err] = CompressWebp(tools_, DetectFileFormat(in), in, out, lossless);
            ASSERT_FALSE(err) << err.Text();
            EXPECT_NE(report.find("bytes"), std::string::npos) << "the tool's own report";
            const std::string webp = Read(out);
            // A WebP file starts with "RIFF", a four-byte size and "WEBP", which makes 12 bytes.
            // This check is fatal because substr(8, 4) throws on a string shorter than 8.
            ASSERT_GT(webp.size(), 12u);
            EXPECT_EQ(webp.substr(0, 4), "RIFF");
            EXPECT_EQ(webp.substr(8, 4), "WEBP");
        }
    }
}

TEST_F(WindowsTools, BadInputFailsAndIsNeverWritten) {
    const std::string png = t::MakePhotoPng(64, 64, false);
    const std::string jpeg = t::MakeJpeg(64, 64, 95);
    struct Case {
        const char* name;
        std::string bytes;
        Recipe recipe;
        const char* wantInError;  // "" when any error text will do
    };
    // The truncated files keep a genuine start and lose their second half, so the tool gets past
    // the header before it fails. Where "status" is wanted, the error must mention the tool's exit
    // status.
    const Case cases[] = {
        {"empty_png", "", CompressPng, "status"},
        {"truncated_png", png.substr(0, png.size() / 2), CompressPng, "status"},
        {"truncated_jpeg", jpeg.substr(0, jpeg.size() / 2), Cjpeg, "Premature end of JPEG file"},
        {"empty_gif", "", Gifsicle, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The names have no image extension, "bad empty_png" for example; the table picks the
        // recipe, not the name.
        const std::string in = Put(std::string("bad ") + c.name, c.bytes);
        auto [bytes, err] = c.recipe(tools_, in, in + ".out");
        ASSERT_TRUE(err) << "must fail";
        // Searching for "" finds it at position 0 in any text, so the empty_gif case accepts
        // whatever the error says.
        EXPECT_NE(err.Text().find(c.wantInError), std::string::npos) << err.Text();
        EXPECT_EQ(Read(in), c.bytes) << "the input is never written";
    }
}

}  // namespace
}  // namespace vorlin::img
