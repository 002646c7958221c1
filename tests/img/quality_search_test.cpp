// The quality search with the real tools: every result meets its target when measured again on
// its own, a looser target never gives more bytes, a target no setting reaches ends on the
// output's lossless answer or on nothing, and a damaged picture fails before any tool runs. No
// candidate is left behind in any of these.
#include "vorlin/img/quality_search.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "sample_images.hpp"
#include "support/log_capture.hpp"
#include "support/real_tools.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/exec.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/output_formats.hpp"
#include "vorlin/img/quality.hpp"
#include "vorlin/util/atomic_file.hpp"

namespace vorlin::img {
namespace {

using vorlin::testing::RealToolDir;

namespace fs = std::filesystem;
namespace t = vorlin::testing;

class QualitySearch : public ::testing::Test {
  protected:
    std::string Put(const std::string& name, const std::string& bytes) {
        t::WriteFile(dir_.Sub(name), bytes);
        return dir_.Sub(name);
    }
    // The output as the task hands it over: an empty temporary file of the output's folder, with
    // the output's extension.
    std::string Output(const std::string& name) {
        auto [file, err] = util::CreateTempBeside(dir_.Sub(name));
        EXPECT_FALSE(err) << err.Text();
        const std::string path = file.path();
        file.CloseFd();
        file.Keep();
        return path;
    }
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            names.insert(e.path().filename().string());
        return names;
    }
    Result<SearchOutcome> Search(std::string_view outputFormat, const std::string& input,
                                 const std::string& output, double target) {
        return SearchQuality(tools_, outputFormat, DetectFileFormat(input), input, output, target,
                             std::int64_t{1} << 40);
    }

    const ToolRunner tools_{RealToolDir()};
    t::TempDir dir_;
    t::LogCapture log_;
};

TEST_F(QualitySearch, EveryResultMeetsItsTarget) {
    const std::string photoPng = Put("photo.png", t::MakePhotoPng(256, 192, false));
    const std::string photoJpg = Put("photo.jpg", t::MakeJpeg(256, 192, 95));
    const std::string stillGif = Put("still.gif", t::MakeGif(64, 48, 1));
    const std::string animGif = Put("anim.gif", t::MakeGif(64, 48, 3));
    struct Case {
        std::string input, format;
        double target;
        bool lossless;  // the output has no lossy setting for it: its lossless answer, at 0
    };
    const Case cases[] = {
        // 256 colours stay above 2 on a photograph: the PNG's lossless answer.
        {photoPng, "", 4.0, false},
        {photoPng, "", 2.0, true},
        {photoJpg, "", 1.5, false},
        {photoJpg, "", 4.0, false},
        {photoPng, "webp_lossy", 1.5, false},
        {photoJpg, "webp_lossy", 3.0, false},
        // Lossy WebP halves the colour resolution: a GIF's hard colour edges stay far.
        {stillGif, "webp_lossy", 8.0, false},
        {stillGif, "webp_lossy", 2.0, true},
        {photoPng, "avif", 2.0, false},
        {photoJpg, "avif", 1.5, false},
        {photoPng, "jxl", 1.0, false},
        {photoJpg, "jxl", 2.0, false},
        {animGif, "webp_lossy", 1.0, true},
        {stillGif, "", 1.0, true},
        {photoPng, "webp_lossless", 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fs::path(c.input).filename().string() + " to \"" + c.format + "\" within " +
                     std::to_string(c.target));
        const std::set<std::string> before = Names();
        const std::string out = Output("result.out");
        auto [found, err] = Search(c.format, c.input, out, c.target);
        ASSERT_FALSE(err) << err.Text() << "\n" << log_.Text();
        ASSERT_TRUE(found.found) << log_.Text();
        EXPECT_LE(found.encodes, kMaxSearchEncodes + 1);
        EXPECT_EQ(found.setting == "lossless", c.lossless) << found.setting;
        // Measured again from both files, not taken from the search.
        auto again = MeasureQuality(c.input, out);
        ASSERT_FALSE(again.err) << again.err.Text();
        EXPECT_LE(again.value.distance, c.target);
        EXPECT_DOUBLE_EQ(again.value.distance, found.distance);
        if (c.lossless) {
            EXPECT_EQ(again.value.distance, 0.0);
        }
        // Only the output is new: every other candidate went.
        std::set<std::string> after = Names();
        after.erase(fs::path(out).filename().string());
        EXPECT_EQ(after, before);
        fs::remove(out);
    }
}

// The search moves the setting: a looser target gives a smaller file, at a larger distance.
TEST_F(QualitySearch, ALooserTargetGivesFewerBytes) {
    const std::string photo = Put("photo.jpg", t::MakeJpeg(320, 240, 95));
    for (std::string_view format : {"", "webp_lossy", "avif", "jxl"}) {
        SCOPED_TRACE(std::string(format));
        const std::string tight = Output("tight.out"), loose = Output("loose.out");
        auto a = Search(format, photo, tight, 1.0);
        auto b = Search(format, photo, loose, 4.0);
        ASSERT_FALSE(a.err || b.err) << a.err.Text() << b.err.Text();
        ASSERT_TRUE(a.value.found && b.value.found);
        EXPECT_LT(fs::file_size(loose), fs::file_size(tight));
        EXPECT_GT(b.value.distance, a.value.distance);
        EXPECT_NE(a.value.setting, b.value.setting);
        fs::remove(tight);
        fs::remove(loose);
    }
}

// At the fixed recipe's own distance the search starts from the recipe's setting, so it never
// ends on more bytes than the recipe did.
TEST_F(QualitySearch, AtTheFixedRecipesDistanceNeverLarger) {
    const std::string photoPng = Put("photo.png", t::MakePhotoPng(256, 192, false));
    const std::string photoJpg = Put("photo.jpg", t::MakeJpeg(256, 192, 95));
    struct Case {
        std::string input, format;
    };
    const Case cases[] = {{photoJpg, ""},           {photoPng, ""},     {photoJpg, "webp_lossy"},
                          {photoPng, "webp_lossy"}, {photoJpg, "avif"}, {photoPng, "avif"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fs::path(c.input).filename().string() + " to \"" + c.format + "\"");
        const std::string fixed = Output("fixed.out");
        ASSERT_FALSE(FindOutputFormat(c.format)
                         ->recipe(tools_, DetectFileFormat(c.input), c.input, fixed)
                         .err);
        auto own = MeasureQuality(c.input, fixed);
        ASSERT_FALSE(own.err) << own.err.Text();
        const std::string out = Output("result.out");
        auto [found, err] = Search(c.format, c.input, out, own.value.distance);
        ASSERT_FALSE(err) << err.Text();
        ASSERT_TRUE(found.found);
        EXPECT_LE(fs::file_size(out), fs::file_size(fixed)) << found.setting;
        EXPECT_LE(found.distance, own.value.distance);
        fs::remove(out);
        fs::remove(fixed);
    }
}

// A target below what any setting gives: a PNG gets its lossless answer (the lossless step on
// the original), lossy outputs without one find nothing and leave the output as it was.
TEST_F(QualitySearch, AnUnreachableTargetEndsOnTheLosslessAnswerOrNothing) {
    const std::string photoPng = Put("photo.png", t::MakePhotoPng(256, 192, false));
    const std::string photoJpg = Put("photo.jpg", t::MakeJpeg(256, 192, 90));
    struct Case {
        std::string input, format;
        bool found;
    };
    const Case cases[] = {
        {photoPng, "", true},
        {photoPng, "webp_lossy", true},
        {photoPng, "jxl", true},
        // JPEG XL's lossless transcode of a JPEG decodes, by libjxl, a little apart from ours.
        {photoJpg, "", false},
        {photoJpg, "avif", false},
        {photoJpg, "jxl", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fs::path(c.input).filename().string() + " to \"" + c.format + "\"");
        const std::set<std::string> before = Names();
        const std::string out = Output("result.out");
        auto [found, err] = Search(c.format, c.input, out, 0.001);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(found.found, c.found) << log_.Text();
        if (c.found) {
            EXPECT_EQ(found.setting, "lossless");
            EXPECT_EQ(MeasureQuality(c.input, out).value.distance, 0.0);
        } else {
            EXPECT_EQ(fs::file_size(out), 0u) << "the output is left as it was";
        }
        std::set<std::string> after = Names();
        after.erase(fs::path(out).filename().string());
        EXPECT_EQ(after, before);
        fs::remove(out);
    }
}

// A candidate that misses and is already no smaller than the limit ends the search: every
// closer setting is larger still.
TEST_F(QualitySearch, StopsWhenMissingCandidatesAreNoSmallerThanTheLimit) {
    const std::string small = Put("small.jpg", t::MakeJpeg(256, 192, 30));
    const std::string out = Output("result.out");
    const std::int64_t limit = static_cast<std::int64_t>(fs::file_size(small));
    auto [found, err] = SearchQuality(tools_, "", ImageFormat::Jpeg, small, out, 0.3, limit);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(found.found);
    EXPECT_LT(found.encodes, kMaxSearchEncodes);
}

TEST_F(QualitySearch, ADamagedPictureFailsBeforeAnyTool) {
    std::string jpeg = t::MakeJpeg(256, 192, 90);
    std::string png = t::MakePhotoPng(256, 192, false);
    const std::string cutJpeg = Put("cut.jpg", jpeg.substr(0, jpeg.size() / 2));
    const std::string cutPng = Put("cut.png", png.substr(0, png.size() / 2));
    for (const std::string& input : {cutJpeg, cutPng}) {
        for (std::string_view format : {"", "webp_lossy", "avif", "jxl"}) {
            SCOPED_TRACE(input + " to \"" + std::string(format) + "\"");
            const std::set<std::string> before = Names();
            const std::string out = Output("result.out");
            auto [found, err] = Search(format, input, out, 2.0);
            ASSERT_TRUE(err);
            EXPECT_NE(err.Text().find("unreadable image: "), std::string::npos) << err.Text();
            EXPECT_EQ(fs::file_size(out), 0u);
            EXPECT_EQ(log_.CountLines("[cmd]"), 0) << log_.Text();
            std::set<std::string> after = Names();
            after.erase(fs::path(out).filename().string());
            EXPECT_EQ(after, before);
            fs::remove(out);
        }
    }
}

}  // namespace
}  // namespace vorlin::img
