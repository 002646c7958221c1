/*
 * Runs the conversion recipes against shell scripts in place of the encoders, and checks which
 * tool is started, with which arguments, and how its outcome is judged. A typical test writes the
 * input to a temporary directory, adds a script that leaves a ready-made 1x1 picture at the output
 * path, calls the recipe, and compares its error with the recorded calls or the log. The recipes
 * decode inputs and results themselves, so a case meant to succeed needs real images on both
 * sides. The last test drives the decoders for results directly, on whole and cut files.
 */
#include "vorlin/img/output_formats.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sample_images.hpp"
#include "support/fake_tools.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/decode_converted.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/recipes.hpp"

namespace vorlin::img {
namespace {

using vorlin::testing::FakeTools;
using vorlin::testing::ReadFile;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// Whole one-pixel pictures, so that the recipes' own decoders take them.
const std::string& Png() {
    // Made at first use and then shared by the tests, which only read it.
    static const std::string png = vorlin::testing::MakePhotoPng(1, 1, false);
    return png;
}
const std::string& Jpeg() {
    static const std::string jpeg = vorlin::testing::MakeJpeg(1, 1, 90);
    return jpeg;
}
// A whole 1x1 GIF: header, screen with a two-entry colour table, one image, trailer.
const std::string kImage(",\0\0\0\0\1\0\1\0\0\2\2D\1\0", 15);
// The length is spelled out because the string holds zero bytes: 13 for header and screen, then 6
// for the two colours.
const std::string kGifHead("GIF89a\1\0\1\0\x80\0\0\xff\0\0\0\0\0", 19);
// Built from the constants above, which works because variables of this kind in one source file
// are initialised in the order they stand. The animated GIF differs from the still one only by a
// second image block.
const std::string kStillGif = kGifHead + kImage + ";";
const std::string kAnimatedGif = kGifHead + kImage + kImage + ";";

// One red pixel as avifenc and cjxl write it (tests/img/data), for fake tools to leave behind.
std::string Fixture(const char* name) {
    return std::string(VORLIN_SOURCE_DIR) + "/tests/img/data/" + name;
}
const std::string kAvif1x1 = Fixture("red-1x1.avif");
const std::string kJxl1x1 = Fixture("red-1x1.jxl");

// Fake avifenc ("... -o OUT -- IN") and cjxl ("IN OUT ...") leaving the file `result` at their
// output, after `script`.
std::string AvifencWriting(const std::string& result, const std::string& script = "") {
    // Arguments are shifted away until $1 is -o, which leaves the output path in $2. For "-q 60 -o
    // out -- in" that takes two shifts. A script that exits ends the tool before the copy, so no
    // result is left.
    return script + "\nwhile [ \"$1\" != -o ]; do shift; done; cp '" + result + "' \"$2\"";
}
std::string CjxlWriting(const std::string& result, const std::string& script = "") {
    // The output is the second argument here, so nothing has to be searched for.
    return script + "\ncp '" + result + "' \"$2\"";
}

TEST(OutputFormats, NamesSuffixesAndContentTypes) {
    struct Case {
        std::string name;
        bool known;
        std::string suffix;
    };
    const Case cases[] = {
        {"", true, ""},
        {"webp_lossy", true, ".webp"},
        {"webp_lossless", true, ".webp"},
        {"avif", true, ".avif"},
        {"jxl", true, ".jxl"},
        // Compared exactly: anything else is not supported.
        {"webp", false, ""},
        {"AVIF", false, ""},
        {"avif ", false, ""},
        {"png", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OutputFormat* f = FindOutputFormat(c.name);
        ASSERT_EQ(f != nullptr, c.known);
        // For an unknown name the null pointer is the whole result, and there is nothing more to
        // look into.
        if (!f) continue;
        EXPECT_EQ(f->suffix, c.suffix);
        // The empty name is a known format with an empty suffix, so it too is held to these
        // inputs.
        for (ImageFormat in : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Gif})
            EXPECT_TRUE(f->Accepts(in)) << protocol::ImageFormatName(in);
        for (ImageFormat in : {ImageFormat::Bmp, ImageFormat::Webp, ImageFormat::None})
            EXPECT_FALSE(f->Accepts(in)) << protocol::ImageFormatName(in);
    }
}

// Each row's recipe runs one of the row's own tools, for every input it accepts.
TEST(OutputFormats, EachRowRunsItsOwnTools) {
    const std::pair<ImageFormat, std::string> inputs[] = {
        {ImageFormat::Png, Png()}, {ImageFormat::Jpeg, Jpeg()}, {ImageFormat::Gif, kStillGif}};
    for (const OutputFormat& format : OutputFormats()) {
        for (const auto& [inputFormat, bytes] : inputs) {
            SCOPED_TRACE(std::string(format.name) + " from " +
                         std::string(protocol::ImageFormatName(inputFormat)));
            // Made anew for each pair of format and input, so the record holds the calls of one
            // recipe run.
            FakeTools tools;
            // avifenc and cjxl must leave a picture that decodes, or their recipes fail; for the
            // other tools an exit status of 0 is enough. An empty entry in tools names no tool and
            // gets no script.
            for (std::string_view tool : format.tools) {
                if (tool == "avifenc")
                    tools.AddRecording(tool, AvifencWriting(kAvif1x1));
                else if (tool == "cjxl")
                    tools.AddRecording(tool, CjxlWriting(kJxl1x1));
                else if (!tool.empty())
                    tools.AddRecording(tool, "exit 0");
            }
            TempDir dir;
            WriteFile(dir.Sub("in"), bytes);
            auto res = format.recipe(tools.Runner(), inputFormat, dir.Sub("in"), dir.Sub("out"));
            EXPECT_FALSE(res.err) << res.err.Text();
            // Asserted, because front() on an empty list would be undefined.
            ASSERT_FALSE(tools.Calls().empty());
            const std::string first = tools.Calls().front().front();
            // Only the first tool started is looked up; the number and order of later calls are
            // left open.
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
    // Both sets of options are lossless: a JPEG is carried over from its own coefficients, while
    // PNG and GIF pixels are encoded at distance 0. The last three rows expect a refusal, the
    // animated GIF because of its frames and the others because of their format.
    const Case cases[] = {
        {"a.png", Jpeg(), {"--quiet", "--lossless_jpeg=1"}},
        {"a.gif", Png(), {"--quiet", "--distance=0"}},
        {"a.jpg", kStillGif, {"--quiet", "--distance=0"}},
        {"a.gif", kAnimatedGif, {}},
        {"a.png", "BM bitmap", {}},
        {"a.png", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.content));
        FakeTools tools;
        tools.AddRecording("cjxl", CjxlWriting(kJxl1x1));
        TempDir dir;
        WriteFile(dir.Sub(c.file), c.content);
        // The blank in the name shows that the path reaches the tool as one argument.
        const std::string out = dir.Sub("out put.jxl");
        auto res =
            CompressJxl(tools.Runner(), DetectFileFormat(dir.Sub(c.file)), dir.Sub(c.file), out);
        if (c.wantOptions.empty()) {
            // An animated GIF gets a reason of its own, since a still file of the same format is
            // accepted.
            EXPECT_EQ(res.err.Text(), c.content == kAnimatedGif
                                          ? "animated gif: not converted to jxl"
                                          : "unsupported format for jxl compressions");
            EXPECT_TRUE(tools.Calls().empty());
            continue;
        }
        EXPECT_FALSE(res.err) << res.err.Text();
        // Paths come first and options last. The whole record is compared, so an extra argument or
        // a second call would fail as well.
        std::vector<std::string> want = {"cjxl", dir.Sub(c.file), out};
        want.insert(want.end(), c.wantOptions.begin(), c.wantOptions.end());
        EXPECT_EQ(tools.Calls(), Calls{want});
    }
}

// avifenc and cjxl are judged by their exit status and their result; what they say on standard
// error goes to the console log, a line each with the image's path, and decides nothing.
TEST(ConvertingRecipes, JudgedByExitStatusAndResult) {
    // cjxl's remark on a missing colour space counts as information, so the rows that print it
    // expect no warning for it.
    const std::string colourNote =
        "./lib/extras/dec/color_hints.cc:54: No color_space/icc_pathname given, assuming sRGB";
    const std::string iccWarning = "libpng warning: iCCP: known incorrect sRGB profile";
    // The ready-made results are 1x1, so with this 2x3 input they have the wrong size.
    const std::string big = vorlin::testing::MakePhotoPng(2, 3, false);
    struct Case {
        const char* name;
        bool jxl;
        std::string input;
        std::string before;   // shell lines of the fake tool before it leaves its result
        const char* result;   // what it leaves: "avif", "jxl", "garbage" or "" for nothing
        std::string wantErr;  // a prefix; "" for success
        std::vector<std::string> wantWarn;  // console warnings, each naming the image
    };
    // The blank line in avif_two_warnings must not become a warning of its own. Where a tool exits
    // with 1 after a message, that message is wanted twice: behind the status in the error, and as
    // a warning in the log. avif_a_jxl leaves a valid picture of the other kind, which must fail
    // just as garbage does.
    const Case cases[] = {
        {"avif_silent", false, Png(), "", "avif", "", {}},
        {"avif_icc_warning",
         false,
         Png(),
         "echo '" + iccWarning + "' >&2",
         "avif",
         "",
         {iccWarning}},
        {"avif_two_warnings",
         false,
         Jpeg(),
         "printf 'one\\r\\n\\ntwo\\n' >&2",
         "avif",
         "",
         {"one", "two"}},
        {"avif_exit_1_says_why",
         false,
         Png(),
         "echo 'Cannot read input file' >&2; exit 1",
         "",
         "exit status 1: Cannot read input file",
         {"Cannot read input file"}},
        {"avif_exit_1_silent", false, Png(), "exit 1", "", "exit status 1", {}},
        {"avif_no_result", false, Png(), "", "", "avifenc left no result: ", {}},
        {"avif_garbage",
         false,
         Png(),
         "",
         "garbage",
         "avifenc's result does not decode: avif: ",
         {}},
        {"avif_wrong_size",
         false,
         big,
         "",
         "avif",
         "avifenc's result is 1x1 pixels, the image 2x3",
         {}},
        {"avif_a_jxl", false, Png(), "", "jxl", "avifenc's result does not decode: ", {}},
        {"jxl_silent", true, Png(), "", "jxl", "", {}},
        {"jxl_colour_note_is_info",
         true,
         kStillGif,
         "echo '" + colourNote + "' >&2",
         "jxl",
         "",
         {}},
        {"jxl_icc_warning",
         true,
         Png(),
         "echo '" + colourNote + "\n" + iccWarning + "' >&2",
         "jxl",
         "",
         {iccWarning}},
        {"jxl_exit_1",
         true,
         Jpeg(),
         "echo 'JxlEncoderAddJPEGFrame() failed.' >&2; exit 1",
         "",
         "exit status 1: JxlEncoderAddJPEGFrame() failed.",
         {"JxlEncoderAddJPEGFrame() failed."}},
        {"jxl_garbage", true, Png(), "", "garbage", "cjxl's result does not decode: jxl: ", {}},
        {"jxl_wrong_size", true, big, "", "jxl", "cjxl's result is 1x1 pixels, the image 2x3", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        TempDir dir;
        vorlin::testing::LogCapture log;
        WriteFile(dir.Sub("garbage"), "not a picture at all");
        // "garbage" and "" both become a path in the temporary directory. The one made from ""
        // goes unused, because the script then copies nothing.
        const std::string result = std::string(c.result) == "avif"  ? kAvif1x1
                                   : std::string(c.result) == "jxl" ? kJxl1x1
                                                                    : dir.Sub(c.result);
        std::string script = c.before;
        // Without a result to leave, the script is just the lines in before, and the output file
        // is never made.
        if (*c.result)
            script = c.jxl ? CjxlWriting(result, c.before) : AvifencWriting(result, c.before);
        tools.Add(c.jxl ? "cjxl" : "avifenc", script);
        const std::string in = dir.Sub("in put");
        WriteFile(in, c.input);
        const std::string out = dir.Sub("out");
        const ImageFormat format = DetectFileFormat(in);
        auto res = c.jxl ? CompressJxl(tools.Runner(), format, in, out)
                         : CompressAvif(tools.Runner(), format, in, out);
        // Compared as a prefix, since some messages go on with a path or the decoder's own words.
        // An empty wantErr matches any text here, so it is the next check that tells success from
        // failure.
        EXPECT_EQ(res.err.Text().substr(0, c.wantErr.size()), c.wantErr) << res.err.Text();
        EXPECT_EQ(!res.err, c.wantErr.empty()) << res.err.Text();
        // The total is checked first and each text after it, so a warning beyond the expected ones
        // fails even if all of those are found.
        EXPECT_EQ(log.CountLines("WARN"), static_cast<int>(c.wantWarn.size())) << log.Text();
        for (const std::string& w : c.wantWarn) {
            EXPECT_EQ(log.CountLines(std::string(c.jxl ? "cjxl " : "avifenc ") + in + ": " + w), 1)
                << log.Text();
        }
        // The remark is not dropped but logged at a lower level, once.
        if (c.name == std::string("jxl_colour_note_is_info")) {
            EXPECT_EQ(log.CountLines("INFO"), 1) << log.Text();
        }
        // A verdict on a result is logged as a tool failure is.
        if (!c.wantErr.empty()) {
            EXPECT_EQ(log.CountLines("ERROR"), 1) << log.Text();
        }
    }
}

TEST(CompressAvif, InputsAndOutcomes) {
    const std::string jpeg = vorlin::testing::MakeJpeg(16, 16, 90);
    struct Case {
        const char* name;
        std::string content;
        bool wantRun;         // avifenc was started
        bool wantPngInput;    // it was handed a PNG (the GIF's frame, or the PNG itself)
        std::string wantErr;  // a prefix; "" for success
    };
    // damaged_gif has a whole header but breaks off inside its image block, so it fails while the
    // GIF is read, before there is a PNG to hand over. Cutting 20 bytes off the PNG removes the
    // closing 12-byte IEND chunk and the end of the chunk before it.
    const Case cases[] = {
        {"png", Png(), true, true, ""},
        {"jpeg", Jpeg(), true, false, ""},
        {"still_gif_as_png", kStillGif, true, true, ""},
        {"animated_gif_refused", kAnimatedGif, false, false, "animated gif: not converted to avif"},
        {"damaged_gif", kGifHead + ",\0\0", false, false, "gif: "},
        {"bmp", "BM bitmap", false, false, "unsupported format for avif compressions"},
        // The tool would make up the missing part and exit 0: it is never asked.
        {"truncated_jpeg", jpeg.substr(0, jpeg.size() / 2), false, false,
         "unreadable image: jpeg: "},
        {"truncated_png", Png().substr(0, Png().size() - 20), false, false,
         "unreadable image: png: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        TempDir dir;
        // Keeps a copy of what it was handed, which must be gone once the recipe returns.
        tools.AddRecording("avifenc",
                           AvifencWriting(kAvif1x1, "for last; do :; done; cp \"$last\" '" +
                                                        dir.Sub("seen") + "'"));
        WriteFile(dir.Sub("in put"), c.content);
        const std::string out = dir.Sub("out.avif");
        auto res = CompressAvif(tools.Runner(), DetectFileFormat(dir.Sub("in put")),
                                dir.Sub("in put"), out);
        EXPECT_EQ(res.err.Text().substr(0, c.wantErr.size()), c.wantErr) << res.err.Text();
        EXPECT_EQ(!res.err, c.wantErr.empty());
        const Calls calls = tools.Calls();
        // Refused inputs must be turned away before the tool is started, not after it has run, so
        // their record has to be empty.
        ASSERT_EQ(calls.size(), c.wantRun ? 1u : 0u);
        if (!c.wantRun) continue;
        const auto& args = calls[0];
        // Tool name, -o, output, -- and input make five. The range below runs from the fourth last
        // entry up to but not including the last, so the input is left for its own check, and
        // options before -o are not looked at.
        ASSERT_GE(args.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end() - 1),
                  (std::vector<std::string>{"-o", out, "--"}));
        const std::string& input = args.back();
        // The script's empty for loop ends with the last argument in $last, and that file is
        // copied to seen while the tool runs. The content can thus be checked even when the input
        // itself has since been deleted.
        const std::string seen = ReadFile(dir.Sub("seen"));
        EXPECT_EQ(seen.starts_with("\x89PNG"), c.wantPngInput);
        // A PNG or JPEG is handed over where it lies. A still GIF is first turned into a PNG at
        // another path, and that file must be removed by the recipe.
        if (c.content != kStillGif) {
            EXPECT_EQ(input, dir.Sub("in put"));
        } else {
            EXPECT_NE(input, dir.Sub("in put"));
            EXPECT_FALSE(fs::exists(input)) << "the temporary PNG outlived the recipe";
        }
    }
}

TEST(ConvertedDecoders, SizeOfWholeFilesOnly) {
    const std::string avif = ReadFile(kAvif1x1);
    const std::string jxl = ReadFile(kJxl1x1);
    // The span only points into the string, which has to outlive the call. Those passed below are
    // named variables or table rows, so they do.
    auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                             s.size());
    };
    struct Case {
        const char* name;
        std::string content;
        bool jxl;
        bool ok;
    };
    // Files that lack only their last few bytes must fail like empty ones: a size that could be
    // read from the header does not prove the picture whole. Each decoder must also refuse the
    // other's format.
    const Case cases[] = {
        {"avif", avif, false, true},
        {"avif_truncated", avif.substr(0, avif.size() - 10), false, false},
        {"avif_header_only", avif.substr(0, 40), false, false},
        {"avif_empty", "", false, false},
        {"jxl_as_avif", jxl, false, false},
        {"jxl", jxl, true, true},
        {"jxl_truncated", jxl.substr(0, jxl.size() - 5), true, false},
        {"jxl_empty", "", true, false},
        {"avif_as_jxl", avif, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [size, err] =
            c.jxl ? DecodeJXLSize(bytes(c.content)) : DecodeAVIFSize(bytes(c.content));
        EXPECT_EQ(!err, c.ok) << err.Text();
        if (c.ok) {
            // The size is compared only on success, as a failed decode promises nothing about it.
            EXPECT_EQ(size, (PixelSize{1, 1}));
        }
    }
    // Pictures above the limit are refused before their pixels are decoded.
    DecodeLimits none;
    // A single pixel is already above a limit of 0, which therefore does not mean unlimited. Both
    // files decoded under the default limits above, so here only the limit can be the cause, and
    // the error text has to say so.
    none.maxPixels = 0;
    EXPECT_NE(DecodeAVIFSize(bytes(avif), none).err.Text().find("too large"), std::string::npos);
    EXPECT_NE(DecodeJXLSize(bytes(jxl), none).err.Text().find("too large"), std::string::npos);
}

}  // namespace
}  // namespace vorlin::img
