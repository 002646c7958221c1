#include "vorlin/img/output_formats.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/recipes.hpp"

namespace vorlin::img {
namespace {

using vorlin::testing::FakeToolDir;
using vorlin::testing::ReadFile;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

const std::string kPng("\x89PNG\r\n\x1a\n png body", 17);
const std::string kJpeg("\xff\xd8\xff\xe0 jpeg body", 15);
// A whole 1x1 GIF: header, screen with a two-entry colour table, one image, trailer.
const std::string kImage(",\0\0\0\0\1\0\1\0\0\2\2D\1\0", 15);
const std::string kGifHead("GIF89a\1\0\1\0\x80\0\0\xff\0\0\0\0\0", 19);
const std::string kStillGif = kGifHead + kImage + ";";
const std::string kAnimatedGif = kGifHead + kImage + kImage + ";";

TEST(OutputFormats, NamesSuffixesAndContentTypes) {
    struct Case {
        std::string name;
        bool known;
        std::string suffix, contentType;
    };
    const Case cases[] = {
        {"", true, "", ""},
        {"webp_lossy", true, ".webp", "image/webp"},
        {"webp_lossless", true, ".webp", "image/webp"},
        {"avif", true, ".avif", "image/avif"},
        {"jxl", true, ".jxl", "image/jxl"},
        // Compared exactly: anything else is not supported.
        {"webp", false, "", ""},
        {"AVIF", false, "", ""},
        {"avif ", false, "", ""},
        {"png", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OutputFormat* f = FindOutputFormat(c.name);
        ASSERT_EQ(f != nullptr, c.known);
        if (!f) continue;
        EXPECT_EQ(f->suffix, c.suffix);
        EXPECT_EQ(f->contentType, c.contentType);
        for (const char* in : {"png", "jpg", "gif"}) EXPECT_TRUE(f->Accepts(in)) << in;
        for (const char* in : {"bmp", ""}) EXPECT_FALSE(f->Accepts(in)) << in;
    }
    EXPECT_EQ(ContentTypeForExtension(".avif"), "image/avif");
    EXPECT_EQ(ContentTypeForExtension(".JXL"), "image/jxl");
    EXPECT_EQ(ContentTypeForExtension(".webp"), "image/webp");
    EXPECT_EQ(ContentTypeForExtension(".png"), "");
    EXPECT_EQ(ContentTypeForExtension(""), "");
}

// Each row's recipe runs one of the row's own tools, for every input it accepts.
TEST(OutputFormats, EachRowRunsItsOwnTools) {
    const std::pair<const char*, std::string> inputs[] = {
        {"png", kPng}, {"jpg", kJpeg}, {"gif", kStillGif}};
    for (const OutputFormat& format : OutputFormats()) {
        for (const auto& [inputFormat, bytes] : inputs) {
            SCOPED_TRACE(std::string(format.name) + " from " + inputFormat);
            FakeToolDir tools;
            for (std::string_view tool : format.tools) {
                if (!tool.empty()) tools.AddRecording(tool, "exit 0");
            }
            TempDir dir;
            WriteFile(dir.Sub("in"), bytes);
            auto res = format.recipe(inputFormat, dir.Sub("in"), dir.Sub("out"));
            EXPECT_FALSE(res.err) << res.err.Text();
            ASSERT_FALSE(tools.Calls().empty());
            const std::string first = tools.Calls().front().front();
            EXPECT_NE(std::find(format.tools.begin(), format.tools.end(), first),
                      format.tools.end())
                << first;
        }
    }
}

TEST(CompressJxl, ArgumentsByInputContent) {
    struct Case {
        const char* file;  // the name lies: detection goes by content
        std::string content;
        std::vector<std::string> wantOptions;  // empty: refused, no tool runs
    };
    const Case cases[] = {
        {"a.png", kJpeg, {"--quiet", "--lossless_jpeg=1"}},
        {"a.gif", kPng, {"--quiet", "--distance=0"}},
        {"a.jpg", kStillGif, {"--quiet", "--distance=0"}},
        {"a.gif", kAnimatedGif, {}},
        {"a.png", "BM bitmap", {}},
        {"a.png", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.content));
        FakeToolDir tools;
        tools.AddRecording("cjxl", "exit 0");
        TempDir dir;
        WriteFile(dir.Sub(c.file), c.content);
        const std::string out = dir.Sub("out put.jxl");
        auto res = CompressJxl(dir.Sub(c.file), out);
        if (c.wantOptions.empty()) {
            EXPECT_EQ(res.err.Text(), c.content == kAnimatedGif
                                          ? "animated gif: not converted to jxl"
                                          : "unsupported format for jxl compressions");
            EXPECT_TRUE(tools.Calls().empty());
            continue;
        }
        EXPECT_FALSE(res.err) << res.err.Text();
        std::vector<std::string> want = {"cjxl", dir.Sub(c.file), out};
        want.insert(want.end(), c.wantOptions.begin(), c.wantOptions.end());
        EXPECT_EQ(tools.Calls(), Calls{want});
    }
}

TEST(CompressJxl, OnlyTheColourSpaceNoteIsASuccess) {
    const std::string note =
        "./lib/extras/dec/color_hints.cc:54: No color_space/icc_pathname given, assuming sRGB\n";
    struct Case {
        const char* name;
        std::string script;
        std::string wantErr;  // "" for success
    };
    const Case cases[] = {
        {"silent", "exit 0", ""},
        {"colour_note", "printf '" + note + "' >&2", ""},
        {"colour_note_twice", "printf '" + note + note + "' >&2", ""},
        {"note_and_warning", "printf '" + note + "bad scan\\n' >&2", note + "bad scan\n"},
        {"other_warning", "echo 'Getting pixel data.' >&2", "Getting pixel data.\n"},
        {"blank_line", "echo >&2", "\n"},
        {"note_with_exit_1", "printf '" + note + "' >&2; exit 1", "exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeToolDir tools;
        tools.Add("cjxl", c.script);
        TempDir dir;
        WriteFile(dir.Sub("a.gif"), kStillGif);
        auto res = CompressJxl(dir.Sub("a.gif"), dir.Sub("a.gif.jxl"));
        EXPECT_EQ(res.err.Text(), c.wantErr);
    }
}

TEST(CompressAvif, InputsAndOutcomes) {
    struct Case {
        const char* name;
        std::string content;
        const char* script;   // the fake avifenc; $last is its input
        bool wantRun;         // avifenc was started
        bool wantPngInput;    // it was handed a PNG (the GIF's frame, or the PNG itself)
        std::string wantErr;  // "" for success
    };
    const Case cases[] = {
        {"png", kPng, "exit 0", true, true, ""},
        {"jpeg", kJpeg, "exit 0", true, false, ""},
        {"still_gif_as_png", kStillGif, "exit 0", true, true, ""},
        {"animated_gif_refused", kAnimatedGif, "exit 0", false, false,
         "animated gif: not converted to avif"},
        {"damaged_gif", kGifHead + ",\0\0", "exit 0", false, false, "gif: "},
        {"bmp", "BM bitmap", "exit 0", false, false, "unsupported format for avif compressions"},
        {"stderr_fails", kPng, "echo 'Cannot read input' >&2", true, true, "Cannot read input\n"},
        {"exit_fails", kJpeg, "exit 1", true, false, "exit status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeToolDir tools;
        TempDir dir;
        // Keeps a copy of what it was handed, which must be gone once the recipe returns.
        tools.AddRecording("avifenc", std::string("for last; do :; done; cp \"$last\" '") +
                                          dir.Sub("seen") + "'; " + c.script);
        WriteFile(dir.Sub("in put"), c.content);
        const std::string out = dir.Sub("out.avif");
        auto res = CompressAvif(dir.Sub("in put"), out);
        EXPECT_EQ(res.err.Text().substr(0, c.wantErr.size()), c.wantErr);
        EXPECT_EQ(!res.err, c.wantErr.empty());
        const Calls calls = tools.Calls();
        ASSERT_EQ(calls.size(), c.wantRun ? 1u : 0u);
        if (!c.wantRun) continue;
        const auto& args = calls[0];
        ASSERT_GE(args.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end() - 1),
                  (std::vector<std::string>{"-o", out, "--"}));
        const std::string& input = args.back();
        const std::string seen = ReadFile(dir.Sub("seen"));
        EXPECT_EQ(seen.starts_with("\x89PNG"), c.wantPngInput);
        if (c.content != kStillGif) {
            EXPECT_EQ(input, dir.Sub("in put"));
        } else {
            EXPECT_NE(input, dir.Sub("in put"));
            EXPECT_FALSE(fs::exists(input)) << "the temporary PNG outlived the recipe";
        }
    }
}

}  // namespace
}  // namespace vorlin::img
