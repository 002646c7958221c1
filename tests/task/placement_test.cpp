/*
 * Checks how PlaceFor turns an image path and an option into the output path and the decision
 * whether the image is replaced in place. The first test uses folders that do not exist, so the
 * spelling alone decides; the second builds real folders and links, where different spellings can
 * reach the same place.
 */
#include "vorlin/task/placement.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "task/task_fixture.hpp"

namespace vorlin::task {
namespace {

namespace fs = std::filesystem;
using testing::Opt;

// Pure text cases: none of these folders exist, so only the byte comparison can match.
TEST(PlaceFor, FollowsTheTextRules) {
    struct Case {
        std::string path, outputDir, format;
        bool replacing;
        std::string output;
        bool differentFormat;
    };
    // A suffix is added to the whole name, a.png to a.png.webp, and only for an exact format name.
    // differentFormat needs both a suffix and an in-place output: webp_lossy into /no/out/ leaves
    // it false. "C:/pics/" differs from "C:/pics" by one byte and is not on disk, so it does not
    // count as in place although the output text is the same.
    const Case cases[] = {
        {"/no/pics/a.png", "", "", true, "/no/pics/a.png", false},
        {"/no/pics/a.png", "", "webp_lossy", true, "/no/pics/a.png.webp", true},
        {"/no/pics/a.png", "", "webp_lossless", true, "/no/pics/a.png.webp", true},
        {"/no/pics/a.png", "", "avif", true, "/no/pics/a.png.avif", true},
        {"/no/pics/a.gif", "", "jxl", true, "/no/pics/a.gif.jxl", true},
        {"/no/pics/a.png", "", "webp", true, "/no/pics/a.png", false},  // unknown: no suffix
        {"/no/pics/a.png", "", "AVIF", true, "/no/pics/a.png", false},
        {"/no/pics/a.png", "/no/pics", "", true, "/no/pics/a.png", false},
        {"/no/pics/a.png", "/no/out", "", false, "/no/out/a.png", false},
        {"/no/pics/a.png", "/no/out/", "webp_lossy", false, "/no/out/a.png.webp", false},
        {"/no/pics/a.jpg", "/no/out", "jxl", false, "/no/out/a.jpg.jxl", false},
        {"/no/pics/a.png", "D:/out", "", false, "D:/out/a.png", false},
        {"C:/pics/a.png", "C:/pics", "", true, "C:/pics/a.png", false},
        {"C:/pics/a.png", "C:/pics/", "", false, "C:/pics/a.png", false},
        {"a.png", ".", "", true, "a.png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " -> '" + c.outputDir + "' " + c.format);
        Placement p = PlaceFor(c.path, Opt(c.outputDir, c.format));
        EXPECT_EQ(p.replacing, c.replacing);
        EXPECT_EQ(p.output, c.output);
        EXPECT_EQ(p.differentFormat, c.differentFormat);
        ASSERT_NE(p.option, nullptr);
        EXPECT_EQ(p.option->outputDir, c.outputDir);
    }
    EXPECT_EQ(PlaceFor("/no/a.gif", nullptr).output, "/no/a.gif");  // never queued
}

// The image's own folder in any spelling that reaches the same folder on disk is in place, and
// the output is then the image's own path.
TEST(PlaceFor, SameFolderOnDiskIsInPlace) {
    testing::TempDir root;
    const std::string pics = root.Sub("pics");
    fs::create_directories(pics);
    // Has to exist, or "other/../pics" below would not resolve on disk.
    fs::create_directories(root.Sub("other"));
    fs::create_directory_symlink(pics, root.Sub("link"));
    const std::string path = pics + "/a.png";
    testing::WriteFile(path, "x");
    // A file in another folder that is the image itself.
    fs::create_directories(root.Sub("aliases"));
    fs::create_symlink(path, root.Sub("aliases/a.png"));

    for (const std::string& dir : {pics + "/", pics + "//", root.Sub("other/../pics"),
                                   root.Sub("link"), root.Sub("aliases")}) {
        SCOPED_TRACE(dir);
        Placement p = PlaceFor(path, Opt(dir, ""));
        EXPECT_TRUE(p.replacing);
        EXPECT_EQ(p.output, path);
        // The aliases folder holds a link for a.png but none for a.png.webp, so the match must be
        // made on the image's name before the suffix is added.
        Placement webp = PlaceFor(path, Opt(dir, "webp_lossy"));
        EXPECT_EQ(webp.output, path + ".webp");
        EXPECT_TRUE(webp.differentFormat);
    }
    // The contrast: a real folder that holds no a.png is not in place.
    Placement other = PlaceFor(path, Opt(root.Sub("other"), ""));
    EXPECT_FALSE(other.replacing);
    EXPECT_EQ(other.output, root.Sub("other") + "/a.png");
}

}  // namespace
}  // namespace vorlin::task
