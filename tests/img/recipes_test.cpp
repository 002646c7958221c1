/*
 * Checks how the image recipes build their command lines and how they turn a tool's exit code,
 * standard output and standard error into a result, with short shell scripts in place of the real
 * programs. Each test puts its scripts into a FakeTools folder, calls a recipe through that
 * folder's runner on files in a TempDir, and then compares the returned error and output, the
 * files on disk or the recorded calls. The inputs are tiny byte strings that carry just the
 * signatures and chunk names the recipes look at. Where a test changes the umask or the current
 * folder, which belong to the whole process, it restores them before its final checks.
 */
#include "vorlin/img/recipes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/format.hpp"

namespace vorlin::img {
namespace {

using vorlin::testing::FakeTools;
using vorlin::testing::LogCapture;
using vorlin::testing::ReadFile;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// A PNG-shaped file: signature, then chunks with the given types (CRCs are not looked at).
std::string PngWith(std::initializer_list<const char*> types) {
    // The length is given because the signature is binary data; the 8 counts its bytes without the
    // literal's closing zero.
    std::string blob("\x89PNG\r\n\x1a\n", 8);
    for (const char* t : types) {
        // One chunk is 13 bytes: a big-endian length of 1, the four-letter type, the single data
        // byte x and four zero bytes as CRC. Three types thus give 8 + 3 * 13 = 47 bytes. The
        // explicit 4 is needed, since a plain conversion of the length literal would stop at its
        // first zero.
        blob += std::string("\0\0\0\1", 4) + t + "x" + std::string(4, '\0');
    }
    return blob;
}

const std::string kPlainPng = PngWith({"IHDR", "IDAT", "IEND"});
// Differs from kPlainPng by the gAMA chunk alone, which is what sends CompressPng to advdef
// instead of advpng.
const std::string kProfilePng = PngWith({"IHDR", "gAMA", "IDAT", "IEND"});
const std::string kJpeg("\xff\xd8\xff\xe0 jpeg body", 15);
const std::string kGif = "GIF89a gif body";

TEST(Recipes, SingleToolArgumentLists) {
    FakeTools tools;
    for (const char* t : {"pngquant-mod", "advpng", "advdef", "gifsicle"})
        tools.AddRecording(t, "exit 0");
    tools.AddRecording("cjpeg-mod", "printf jpeg");
    TempDir dir;
    // The blank and the non-ASCII letter show that a path reaches the tool as one unchanged
    // argument.
    const std::string in = dir.Sub("in put.png"), out = dir.Sub("out \xc3\xbc.png");
    WriteFile(in, kPlainPng);

    // The calls follow the order of the expected list, because the recording is compared as one
    // sequence. Advpng and Advdef take a single path, as they rework a file in place.
    EXPECT_FALSE(Pngquant(tools.Runner(), in, out).err);
    EXPECT_FALSE(Advpng(tools.Runner(), out).err);
    EXPECT_FALSE(Advdef(tools.Runner(), out).err);
    EXPECT_FALSE(Gifsicle(tools.Runner(), in, out).err);
    EXPECT_FALSE(Cjpeg(tools.Runner(), in, out).err);
    EXPECT_EQ(tools.Calls(),
              (Calls{{"pngquant-mod", in, "--output=" + out, "--quality=10-98", "-f"},
                     {"advpng", "-z", "-3", out},
                     {"advdef", "-z", "-3", out},
                     {"gifsicle", "-O5", "--lossy=30", "-o", out, in},
                     {"cjpeg-mod", "-optimize", "-quality", "67", "-sample", "1x1", "-quant-table",
                      "3", in}}));
}

TEST(CompressPng, PathThroughTheTwoSteps) {
    struct Case {
        const char* name;
        std::string input;
        const char* pngquant;  // body of the fake pngquant-mod
        const char* lossless;  // body of the fake advpng and advdef
        Calls wantTools;       // tool names only
        std::string wantErr;
        std::string wantOut;
    };
    // The rows pin down when the second step runs. Exit code 99, or the text "exit status 99" on
    // standard error, lets the recipe go on; another nonzero code or other text on standard error
    // stops it. In stderr_warning_stops the tool exits with 0, yet "warning" becomes both the
    // error and the returned output, and the "out" from standard output is dropped.
    const Case cases[] = {
        {"plain_png_goes_to_advpng",
         kPlainPng,
         "exit 0",
         "echo packed",
         {{"pngquant-mod"}, {"advpng"}},
         "",
         "packed\n"},
        {"colour_profile_goes_to_advdef",
         kProfilePng,
         "exit 0",
         "echo packed",
         {{"pngquant-mod"}, {"advdef"}},
         "",
         "packed\n"},
        {"exit_99_goes_on",
         kProfilePng,
         "echo 'quality too low' >&2; exit 99",
         "exit 0",
         {{"pngquant-mod"}, {"advdef"}},
         "",
         ""},
        {"status_99_text_on_stderr_goes_on",
         kPlainPng,
         "echo 'exit status 99' >&2",
         "exit 0",
         {{"pngquant-mod"}, {"advpng"}},
         "",
         ""},
        {"other_exit_stops",
         kPlainPng,
         "exit 98",
         "exit 0",
         {{"pngquant-mod"}},
         "exit status 98",
         ""},
        {"stderr_warning_stops",
         kPlainPng,
         "echo out; echo 'warning' >&2",
         "exit 0",
         {{"pngquant-mod"}},
         "warning\n",
         "warning\n"},
        {"lossless_failure_is_returned",
         kPlainPng,
         "exit 0",
         "exit 4",
         {{"pngquant-mod"}, {"advpng"}},
         "exit status 4",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        tools.AddRecording("pngquant-mod", c.pngquant);
        // Both lossless tools get the same script, so the recorded name is what tells which one
        // was chosen.
        tools.AddRecording("advpng", c.lossless);
        tools.AddRecording("advdef", c.lossless);
        TempDir dir;
        WriteFile(dir.Sub("a.png"), c.input);
        LogCapture log;
        auto [out, err] = CompressPng(tools.Runner(), dir.Sub("a.png"), dir.Sub("b.png"));
        EXPECT_EQ(err.Text(), c.wantErr);
        EXPECT_EQ(out, c.wantOut);
        // Reduces each recorded call to its tool name; the exact arguments are covered by
        // Recipes.SingleToolArgumentLists.
        Calls names;
        for (const auto& call : tools.Calls()) names.push_back({call.at(0)});
        EXPECT_EQ(names, c.wantTools);
        // The lossless step works on the output, in place.
        if (names.size() == 2) {
            EXPECT_EQ(tools.Calls()[1].back(), dir.Sub("b.png"));
        }
    }
}

TEST(CompressPng, ProfileTestSeesTheInputBeforePngquantRewritesIt) {
    FakeTools tools;
    // pngquant-mod replaces the file (input and output are one) with a PNG without a profile.
    WriteFile(tools.Path() + "/plain.png", kPlainPng);
    // The second argument is --output=PATH, and the shell's # expansion strips that prefix to
    // leave PATH. The source plain.png is a relative name that resolves because tools run in the
    // tool directory.
    tools.AddRecording("pngquant-mod", "cp plain.png \"${2#--output=}\"");
    tools.AddRecording("advpng", "exit 0");
    tools.AddRecording("advdef", "exit 0");
    TempDir dir;
    const std::string file = dir.Sub("same.png");
    WriteFile(file, kProfilePng);
    auto [out, err] = CompressPng(tools.Runner(), file, file);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadFile(file), kPlainPng);
    ASSERT_EQ(tools.Calls().size(), 2u);
    // By now the file has no gAMA chunk, so a profile test made after the first step would have
    // picked advpng. A recorded advdef proves that the choice was made from the original bytes.
    EXPECT_EQ(tools.Calls()[1], (std::vector<std::string>{"advdef", "-z", "-3", file}));
}

TEST(CompressPng, UnreadableInputFailsBeforeAnyTool) {
    FakeTools tools;
    tools.AddRecording("pngquant-mod", "exit 0");
    TempDir dir;
    // The input does not exist. The recipe has to read it for the profile test, so the error names
    // the path and the system's reason, and no tool is started.
    auto [out, err] = CompressPng(tools.Runner(), dir.Sub("missing.png"), dir.Sub("out.png"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(dir.Sub("missing.png")), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("No such file or directory"), std::string::npos) << err.Text();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(tools.Calls().empty());
}

TEST(Cjpeg, WritesStandardOutputAfterTheToolEnds) {
    FakeTools tools;
    // Reads its input (the last argument) and appends a mark: with input and output one file, a
    // file truncated too early would come back as the mark alone.
    tools.AddRecording("cjpeg-mod", "eval last=\\${$#}; cat \"$last\"; printf '\\000MARK'");
    TempDir dir;
    const std::string file = dir.Sub("p h.jpg");
    WriteFile(file, kJpeg);
    const mode_t old = ::umask(0);
    // Cjpeg passes eight arguments with the input last, so the script's eval becomes last=${8} and
    // yields the input path.
    auto [out, err] = Cjpeg(tools.Runner(), file, file);
    ::umask(old);
    EXPECT_FALSE(err) << err.Text();
    // The length 5 keeps the leading zero byte. It shows that output is carried as bytes with a
    // length: text handling that stops at a zero would lose the mark.
    const std::string want = kJpeg + std::string("\0MARK", 5);
    EXPECT_EQ(out, want);
    EXPECT_EQ(ReadFile(file), want);

    // A new output is created with 0666 less the umask.
    const mode_t old2 = ::umask(027);
    // The umask is read when the file is created, so it has to be in force during this call. It is
    // put back straight after, before an assertion can be reached.
    auto fresh = Cjpeg(tools.Runner(), file, dir.Sub("new.jpg"));
    ::umask(old2);
    EXPECT_FALSE(fresh.err);
    // With umask 027 the mode is 0666 & ~027 = 0640: read and write for the owner, read for the
    // group, nothing for others.
    EXPECT_EQ(fs::status(dir.Sub("new.jpg")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(Cjpeg, FailuresLeaveTheOutputUntouched) {
    struct Case {
        const char* name;
        const char* script;
        std::string wantErr;
        std::string wantOut;
    };
    // Both scripts print "jpeg" before they fail, so there are bytes that could wrongly be
    // written. Text on standard error fails the call even with exit code 0 and is also returned as
    // the output; a nonzero exit gives its status and an empty output.
    const Case cases[] = {
        {"warning_with_exit_0", "printf jpeg; printf 'Premature end of JPEG file\\n' >&2",
         "Premature end of JPEG file\n", "Premature end of JPEG file\n"},
        {"nonzero_exit", "printf jpeg; exit 1", "exit status 1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        tools.Add("cjpeg-mod", c.script);
        TempDir dir;
        WriteFile(dir.Sub("in.jpg"), kJpeg);
        // Known old content, so that truncating or replacing the file would be noticed.
        WriteFile(dir.Sub("out.jpg"), "previous");
        LogCapture log;
        auto [out, err] = Cjpeg(tools.Runner(), dir.Sub("in.jpg"), dir.Sub("out.jpg"));
        EXPECT_EQ(err.Text(), c.wantErr);
        EXPECT_EQ(out, c.wantOut);
        EXPECT_EQ(ReadFile(dir.Sub("out.jpg")), "previous");
    }
}

TEST(Cjpeg, WriteFailureIsReportedWithTheBytes) {
    FakeTools tools;
    tools.Add("cjpeg-mod", "printf jpeg");
    TempDir dir;
    WriteFile(dir.Sub("in.jpg"), kJpeg);
    // The tool itself succeeds; opening the output fails because its folder does not exist.
    auto [out, err] = Cjpeg(tools.Runner(), dir.Sub("in.jpg"), dir.Sub("no such folder/out.jpg"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("No such file or directory"), std::string::npos) << err.Text();
    // Unlike a failure of the tool, a failure to write still hands the encoded bytes back beside
    // the error.
    EXPECT_EQ(out, "jpeg");
}

TEST(Gifsicle, TooManyColorsIsASuccess) {
    struct Case {
        const char* name;
        const char* script;
        bool wantOk;
        std::string wantOut;
    };
    const std::string warning = "gifsicle: warning: too many colors, using local colormaps\n";
    // Success needs both exit code 0 and, when something is on standard error, the words "too many
    // colors". Another warning fails with exit code 0, and the words do not rescue exit code 1. An
    // accepted warning is still returned as the output.
    const Case cases[] = {
        {"quiet_success", "exit 0", true, ""},
        {"too_many_colors_warning",
         "echo 'gifsicle: warning: too many colors, using local "
         "colormaps' >&2",
         true, warning},
        {"other_warning", "echo 'gifsicle: warning: odd' >&2", false, "gifsicle: warning: odd\n"},
        {"exit_1_even_with_the_words", "echo 'too many colors' >&2; exit 1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        tools.Add("gifsicle", c.script);
        TempDir dir;
        WriteFile(dir.Sub("a.gif"), kGif);
        LogCapture log;
        auto [out, err] = Gifsicle(tools.Runner(), dir.Sub("a.gif"), dir.Sub("a.gif"));
        EXPECT_EQ(!err, c.wantOk) << err.Text();
        EXPECT_EQ(out, c.wantOut);
    }
}

TEST(CompressWebp, ToolAndArgumentsByContent) {
    struct Case {
        const char* file;  // the name lies about the content on purpose
        std::string content;
        bool lossless;
        std::vector<std::string> want;  // tool then leading arguments; empty: unsupported
    };
    // The tool follows from the bytes: GIF goes to gif2webp, JPEG and PNG to cwebp. The two have
    // opposite defaults, so gif2webp gets a flag for lossy and cwebp one for lossless.
    const Case cases[] = {
        {"a.jpg", kGif, true, {"gif2webp"}},
        {"a.jpg", kGif, false, {"gif2webp", "-lossy"}},
        {"a.gif", kJpeg, true, {"cwebp", "-lossless"}},
        {"a.gif", kJpeg, false, {"cwebp"}},
        {"a.jpg", kPlainPng, true, {"cwebp", "-lossless"}},
        {"a.png", kPlainPng, false, {"cwebp"}},
        {"a.png", "BM bitmap", false, {}},
        {"a.png", "plain text", true, {}},
        {"a.png", "", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.content) + (c.lossless ? " lossless" : " lossy"));
        FakeTools tools;
        tools.AddRecording("cwebp", "exit 0");
        tools.AddRecording("gif2webp", "exit 0");
        TempDir dir;
        WriteFile(dir.Sub(c.file), c.content);
        const std::string out = dir.Sub("out put.webp");
        auto res = CompressWebp(tools.Runner(), DetectFileFormat(dir.Sub(c.file)), dir.Sub(c.file),
                                out, c.lossless);
        // For an unsupported format the recipe must refuse before it starts anything, so the
        // recording has to stay empty as well.
        if (c.want.empty()) {
            EXPECT_EQ(res.err.Text(), "unsupported format for webp compressions");
            EXPECT_TRUE(tools.Calls().empty());
            continue;
        }
        EXPECT_FALSE(res.err) << res.err.Text();
        std::vector<std::string> want = c.want;
        // Both tools share this tail, so the table lists just what differs. The -- ends the
        // options, so an input name that begins with a dash is still read as a file.
        want.insert(want.end(), {"-o", out, "--", dir.Sub(c.file)});
        EXPECT_EQ(tools.Calls(), Calls{want});
    }
}

TEST(CompressWebp, BytesOnStandardErrorIsASuccess) {
    struct Case {
        const char* name;
        const char* script;
        bool wantOk;
        std::string wantOut;
        std::string wantErr;
    };
    // The encoder reports on standard error even when it succeeds, so the word "bytes" there marks
    // a success and the report becomes the output. It counts only with exit code 0: "10 bytes"
    // with exit code 255 is an error. With nothing on standard error, standard output is returned.
    const Case cases[] = {
        {"report_with_bytes", "echo 'Saved file: 1234 bytes' >&2", true, "Saved file: 1234 bytes\n",
         ""},
        {"other_text", "echo 'Error! Cannot read' >&2", false, "Error! Cannot read\n",
         "Error! Cannot read\n"},
        {"nonzero_exit", "echo '10 bytes' >&2; exit 255", false, "", "exit status 255"},
        {"silent_success", "printf out", true, "out", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        tools.Add("cwebp", c.script);
        TempDir dir;
        WriteFile(dir.Sub("a.png"), kPlainPng);
        LogCapture log;
        // The format is passed directly, so this test does not depend on detection.
        auto [out, err] = CompressWebp(tools.Runner(), ImageFormat::Png, dir.Sub("a.png"),
                                       dir.Sub("a.webp"), false);
        EXPECT_EQ(!err, c.wantOk);
        EXPECT_EQ(err.Text(), c.wantErr);
        EXPECT_EQ(out, c.wantOut);
    }
}

// Tools run in the tool directory, so relative paths must reach them anchored at ours.
TEST(Recipes, RelativePathsReachToolsAbsolute) {
    FakeTools tools;
    for (const char* t : {"pngquant-mod", "advpng", "cwebp", "gifsicle", "cjpeg-mod"})
        tools.AddRecording(t, "exit 0");
    TempDir dir;
    // The current folder belongs to the whole process, so later tests would run inside a deleted
    // temporary folder if it were not put back.
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path());
    WriteFile("-dash dir/in.png", kPlainPng);
    WriteFile("g.gif", kGif);
    // Asked from the system after the change and not taken from dir.path(), since the two can
    // differ when the temporary folder is reached through a symbolic link.
    const std::string cwd = fs::current_path().string() + "/";
    // These checks use EXPECT and not ASSERT: a fatal failure would leave the test before the
    // current folder is restored.
    EXPECT_FALSE(CompressPng(tools.Runner(), "-dash dir/in.png", "./out.png").err);
    EXPECT_FALSE(
        CompressWebp(tools.Runner(), ImageFormat::Png, "-dash dir/in.png", "o.webp", true).err);
    EXPECT_FALSE(Gifsicle(tools.Runner(), "g.gif", "g2.gif").err);
    EXPECT_FALSE(Cjpeg(tools.Runner(), "g.gif", "j.jpg").err);
    // Has to be looked up while the temporary folder is still current; after the next line the
    // same relative name would mean another place.
    const bool wroteRelative = fs::exists("j.jpg");
    fs::current_path(saved);
    EXPECT_TRUE(wroteRelative) << "Cjpeg writes the output where the caller names it";
    // Paths are joined to the current folder without being tidied, so "./out.png" keeps its dot.
    // Anchoring also turns "-dash dir/in.png" into a path that starts with a slash, which a tool
    // cannot mistake for an option.
    EXPECT_EQ(tools.Calls(),
              (Calls{{"pngquant-mod", cwd + "-dash dir/in.png", "--output=" + cwd + "./out.png",
                      "--quality=10-98", "-f"},
                     {"advpng", "-z", "-3", cwd + "./out.png"},
                     {"cwebp", "-lossless", "-o", cwd + "o.webp", "--", cwd + "-dash dir/in.png"},
                     {"gifsicle", "-O5", "--lossy=30", "-o", cwd + "g2.gif", cwd + "g.gif"},
                     {"cjpeg-mod", "-optimize", "-quality", "67", "-sample", "1x1", "-quant-table",
                      "3", cwd + "g.gif"}}));
}

}  // namespace
}  // namespace vorlin::img
