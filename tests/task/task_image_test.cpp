#include "vorlin/task/task_image.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "support/log_capture.hpp"
#include "task/task_fixture.hpp"
#include "vorlin/img/thumbnail.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/task/errors.hpp"

namespace vorlin::task {
namespace {

namespace fs = std::filesystem;
using testing::Opt;
using testing::ReadFile;
using testing::WriteFile;

// `call` with the temporary output file it names written as "<temp>": a server temporary in
// `folder`, ending with `ext`. Unchanged when it names none.
std::string CallWithTemp(std::string call, const std::string& folder, const std::string& ext) {
    const std::string head = folder + "/.vorlin-tmp-";
    const size_t at = call.find(head);
    if (at == std::string::npos) return call;
    size_t end = call.find(' ', at);
    if (end == std::string::npos) end = call.size();
    if (call.substr(at, end - at).size() < ext.size() ||
        call.compare(end - ext.size(), ext.size(), ext) != 0)
        return call;
    return call.replace(at, end - at, "<temp>");
}

// A fixed old modification time with nanoseconds: a copy that loses it shows.
constexpr struct timespec kOldTime = {978307200, 123456789};

void SetOldTime(const std::string& path) {
    const struct timespec times[2] = {kOldTime, kOldTime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool HasOldTime(const std::string& path) {
    const struct stat st = StatOf(path);
    return st.st_mtim.tv_sec == kOldTime.tv_sec && st.st_mtim.tv_nsec == kOldTime.tv_nsec;
}

// The first word of every tool call: which tools ran, in order.
std::vector<std::string> ToolsRun(const testing::FakeTools& tools) {
    std::vector<std::string> names;
    for (const auto& line : tools.CallLines()) names.push_back(line.substr(0, line.find(' ')));
    return names;
}

using TaskImageTest = testing::TaskTest;

TEST(NewTaskImage, FirstImageOfTheProcessIsOneThenCounts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, counter at 0
    // Images of two registries draw from the one counter.
    const ResourcesPtr one = MakeResources({}), other = MakeResources({"cache", "tools"});
    EXPECT_EXIT(
        {
            ImagePtr first = NewTaskImage(one, "a.png", 1);
            ImagePtr second = NewTaskImage(other, "a.png", 1);
            std::exit(first->id == "1" && second->id == "2" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ImagePtr a = NewTaskImage(one, "x.png", 7);
    ImagePtr b = NewTaskImage(other, "x.png", 7);
    EXPECT_EQ(std::stoll(b->id), std::stoll(a->id) + 1);
    EXPECT_EQ(a->path, "x.png");
    EXPECT_EQ(a->originalSize, 7);
    EXPECT_EQ(a->option(), nullptr);
    EXPECT_FALSE(a->IsCompressed());
    EXPECT_EQ(a->CompressedSize(), 0);
}

TEST_F(TaskImageTest, InPlaceKeepsBackupAndRestoreBringsOriginalBack) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> tools;
    };
    const Case cases[] = {
        {"a.png", testing::PngBytes(), {"pngquant-mod", "advpng"}},
        {"b.jpg", testing::JpegBytes(), {"cjpeg-mod"}},
        {"c.gif", testing::GifBytes(), {"gifsicle"}},
        {".png", testing::JpegBytes('x'), {"cjpeg-mod"}},  // content decides, name stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools_.ClearCalls();
        const std::string path = Picture(c.name, c.bytes);
        ImagePtr image = Image(path, Opt("", ""));

        ASSERT_FALSE(image->Compress());
        EXPECT_EQ(ToolsRun(tools_), c.tools);
        const std::string backup = BackupFile(path);
        EXPECT_EQ(image->backupPath(), backup);
        EXPECT_EQ(ReadFile(backup), c.bytes);
        EXPECT_EQ(ReadFile(path), c.bytes.substr(0, 40));
        EXPECT_TRUE(image->IsCompressed());
        EXPECT_EQ(image->CompressedSize(), 40);
        EXPECT_EQ(image->OriginalImagePath(), backup);
        EXPECT_EQ(image->CompressedImagePath(), path);

        ASSERT_FALSE(image->Restore());
        EXPECT_EQ(ReadFile(path), c.bytes);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_EQ(image->backupPath(), "");
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(image->CompressedSize(), 0);
        EXPECT_EQ(image->OriginalImagePath(), path);
        EXPECT_EQ(image->CompressedImagePath(), "");
    }
}

// `pattern` with {in} and {out} filled in; one "*" stands for any run of text.
bool CallMatches(const std::string& call, std::string pattern, const std::string& in,
                 const std::string& out) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
        for (size_t at; (at = pattern.find(key)) != std::string::npos;)
            pattern.replace(at, key.size(), value);
    }
    const size_t star = pattern.find('*');
    if (star == std::string::npos) return call == pattern;
    const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    return call.size() >= head.size() + tail.size() && call.starts_with(head) &&
           call.ends_with(tail);
}

TEST_F(TaskImageTest, ConversionInPlaceDeletesOriginalAndRestoreUndoesIt) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* format;
        const char* suffix;
        const char* wantCall;
    };
    const Case cases[] = {
        {"a.png", testing::PngBytes(), "webp_lossy", ".webp", "cwebp -o {out} -- {in}"},
        {"b.jpg", testing::JpegBytes(), "webp_lossless", ".webp",
         "cwebp -lossless -o {out} -- {in}"},
        {"c.gif", testing::GifBytes(), "webp_lossy", ".webp", "gif2webp -lossy -o {out} -- {in}"},
        {"d.gif", testing::GifBytes(), "webp_lossless", ".webp", "gif2webp -o {out} -- {in}"},
        // These two take whole pictures only and check what their tools leave.
        {"e.png", testing::NoisePng16(), "avif", ".avif", "avifenc * -o {out} -- {in}"},
        {"f.jpg", testing::NoiseJpeg16(), "avif", ".avif", "avifenc * -o {out} -- {in}"},
        {"g.jpg", testing::NoiseJpeg16(), "jxl", ".jxl",
         "cjxl {in} {out} --quiet --lossless_jpeg=1"},
        {"h.png", testing::NoisePng16(), "jxl", ".jxl", "cjxl {in} {out} --quiet --distance=0"},
    };
    tools_.Set("avifenc", testing::PutConverted16("avif"));
    tools_.Set("cjxl", testing::PutConverted16("jxl"));
    const std::string avif =
        ReadFile(std::string(VORLIN_SOURCE_DIR) + "/tests/img/data/red-16x16.avif");
    const std::string jxl =
        ReadFile(std::string(VORLIN_SOURCE_DIR) + "/tests/img/data/red-16x16.jxl");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools_.ClearCalls();
        const std::string path = Picture(c.name, c.bytes);
        const std::string webp = path + c.suffix;
        ImagePtr image = Image(path, Opt("", c.format));

        ASSERT_FALSE(image->Compress());
        ASSERT_EQ(tools_.CallLines().size(), 1u);
        const std::string call = CallWithTemp(tools_.CallLines()[0], pics_, c.suffix);
        EXPECT_TRUE(CallMatches(call, c.wantCall, path, "<temp>")) << call;
        EXPECT_FALSE(fs::exists(path));
        const std::string suffix = c.suffix;
        EXPECT_EQ(ReadFile(webp), suffix == ".avif"  ? avif
                                  : suffix == ".jxl" ? jxl
                                                     : c.bytes.substr(0, 40));
        EXPECT_EQ(image->CompressedImagePath(), webp);
        EXPECT_EQ(image->OriginalImagePath(), BackupFile(path));
        EXPECT_EQ(ReadFile(image->OriginalImagePath()), c.bytes);

        ASSERT_FALSE(image->Restore());
        EXPECT_EQ(ReadFile(path), c.bytes);
        EXPECT_FALSE(fs::exists(webp));
        EXPECT_FALSE(fs::exists(BackupFile(path)));
    }
}

TEST_F(TaskImageTest, OutputFolderTakesNoBackupAndRestoreDeletesOnlyTheOutput) {
    const std::string out = root_.Sub("out");
    fs::create_directories(out);
    const std::string path = Picture("a.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt(out, ""));
    EXPECT_FALSE(image->IsReplacing());
    EXPECT_EQ(image->OutputPath(), out + "/a.png");

    ASSERT_FALSE(image->Compress());
    EXPECT_EQ(ReadFile(path), testing::PngBytes());
    EXPECT_EQ(ReadFile(out + "/a.png"), testing::PngBytes().substr(0, 40));
    EXPECT_EQ(image->backupPath(), "");
    EXPECT_FALSE(fs::exists(cache_ + "/backup"));
    EXPECT_EQ(image->OriginalImagePath(), path);
    EXPECT_EQ(image->CompressedImagePath(), out + "/a.png");

    ASSERT_FALSE(image->Restore());
    EXPECT_FALSE(fs::exists(out + "/a.png"));
    EXPECT_EQ(ReadFile(path), testing::PngBytes());
}

TEST_F(TaskImageTest, KeepDatesGivesTheOutputTheOriginalsTimes) {
    const std::string out = root_.Sub("out");
    fs::create_directories(out);
    // Times long past, with nanoseconds, that no tool run today can produce.
    const timespec access{981173106, 123456789}, modified{1104537600, 987654321};
    struct Case {
        const char* name;
        std::string bytes;
        std::string outputDir, format;
        std::string suffix;
    };
    const Case cases[] = {
        {"a.gif", testing::GifBytes(), "", "", ""},             // in place, same file
        {"b.png", testing::NoisePng16(), "", "avif", ".avif"},  // in place, converted
        {"c.jpg", testing::JpegBytes(), out, "", ""},           // into a folder
        {"d.jpg", testing::NoiseJpeg16(), out, "jxl", ".jxl"},  // into a folder, converted
    };
    tools_.Set("avifenc", testing::PutConverted16("avif"));
    tools_.Set("cjxl", testing::PutConverted16("jxl"));
    for (const auto& c : cases) {
        for (bool keep : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (keep ? " keeping dates" : ""));
            const std::string path = Picture(c.name, c.bytes);
            const timespec times[2] = {access, modified};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            auto option = std::make_shared<const Option>(Option{c.outputDir, c.format, keep});
            ImagePtr image = Image(path, option);
            const std::string output =
                (c.outputDir.empty() ? path : c.outputDir + "/" + c.name) + c.suffix;

            ASSERT_FALSE(image->Compress());
            ASSERT_EQ(image->CompressedImagePath(), output);
            struct stat st {};
            ASSERT_EQ(::stat(output.c_str(), &st), 0);
            const bool sameModified =
                st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec;
            EXPECT_EQ(sameModified, keep);
            if (keep) {
                EXPECT_EQ(st.st_atim.tv_sec, access.tv_sec);
                EXPECT_EQ(st.st_atim.tv_nsec, access.tv_nsec);
            }
            ASSERT_FALSE(image->Restore());
            EXPECT_EQ(ReadFile(path), c.bytes);
            EXPECT_FALSE(fs::exists(output) && output != path);
        }
    }
}

TEST_F(TaskImageTest, ResultNotSmallerFailsAndKeepsTheOriginal) {
    const std::string out = root_.Sub("out");
    fs::create_directories(out);
    struct Case {
        std::string_view action;
        std::string outputDir;
    };
    const Case cases[] = {{testing::kGrow, ""},
                          {testing::kSameSize, ""},
                          {testing::kGrow, out},
                          {testing::kSameSize, out}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " into '" + c.outputDir + "'");
        tools_.Set("gifsicle", c.action);
        const std::string path = Picture("g" + std::to_string(n++) + ".gif", testing::GifBytes());
        ImagePtr image = Image(path, Opt(c.outputDir, ""));

        EXPECT_EQ(image->Compress(), kErrorCompressLarger);
        EXPECT_EQ(ReadFile(path), testing::GifBytes());
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(image->backupPath(), "");
        EXPECT_FALSE(fs::exists(BackupFile(path)));
        // An output folder keeps what the tool wrote there.
        if (!c.outputDir.empty()) {
            EXPECT_TRUE(fs::exists(image->OutputPath()));
        }
    }
}

TEST_F(TaskImageTest, RecipeFailingAfterPartialWriteLeavesTheOriginal) {
    struct Case {
        const char* tool;
        const char* name;
        std::string bytes;
        const char* format;
    };
    const Case cases[] = {
        {"pngquant-mod", "a.png", testing::PngBytes(), ""},
        {"gifsicle", "b.gif", testing::GifBytes(), ""},
        {"cwebp", "c.jpg", testing::JpegBytes(), "webp_lossy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools_.Set(c.tool, testing::kPartialThenFail);
        const std::string path = Picture(c.name, c.bytes);
        ImagePtr image = Image(path, Opt("", c.format));

        Error err = image->Compress();
        ASSERT_TRUE(err);
        EXPECT_NE(err.Text().find("status 3"), std::string::npos) << err.Text();
        EXPECT_EQ(ReadFile(path), c.bytes);
        EXPECT_FALSE(fs::exists(path + ".webp"));
        EXPECT_EQ(image->backupPath(), "");
        EXPECT_FALSE(fs::exists(BackupFile(path)));
        EXPECT_FALSE(image->IsCompressed());
        tools_.Set(c.tool, testing::kShrink);
    }
}

TEST_F(TaskImageTest, UnknownFormatOptionKeepsTheBackupUntilTheNextCompression) {
    const std::string path = Picture("a.jpg", testing::JpegBytes());
    ImagePtr image = Image(path, Opt("", "webp"));

    EXPECT_EQ(image->Compress(), kErrorFormatNotSupported);
    EXPECT_TRUE(tools_.CallLines().empty());
    EXPECT_EQ(image->backupPath(), BackupFile(path));
    EXPECT_EQ(ReadFile(BackupFile(path)), testing::JpegBytes());
    EXPECT_EQ(ReadFile(path), testing::JpegBytes());

    image->SetOption(Opt("", ""));
    ASSERT_FALSE(image->Compress());
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(ReadFile(path), testing::JpegBytes());
    EXPECT_FALSE(fs::exists(BackupFile(path)));
}

TEST_F(TaskImageTest, UnsupportedContentFailsBeforeAnythingIsWritten) {
    const std::pair<const char*, std::string> cases[] = {
        {"bitmap.png", "BM" + std::string(100, 'b')},
        {"text.jpg", std::string(100, 't')},
        {"short.gif", "GIF"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = Picture(name, bytes);
        ImagePtr image = Image(path, Opt("", ""));
        EXPECT_EQ(image->Compress(), kErrorFormatNotSupported);
        EXPECT_EQ(ReadFile(path), bytes);
    }
    ImagePtr missing = NewTaskImage(resources_, pics_ + "/gone.png", 10);
    EXPECT_EQ(missing->Compress(), kErrorFormatNotSupported);
    EXPECT_TRUE(tools_.CallLines().empty());
    EXPECT_FALSE(fs::exists(cache_ + "/backup"));
}

TEST_F(TaskImageTest, CompressTwiceAndRestoreUncompressedAreRefused) {
    const std::string path = Picture("a.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt("", ""));
    EXPECT_EQ(image->Restore(), kErrorNotCompressed);
    ASSERT_FALSE(image->Compress());
    tools_.ClearCalls();
    EXPECT_EQ(image->Compress(), kErrorAlreadyCompressed);
    EXPECT_TRUE(tools_.CallLines().empty());
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(ReadFile(BackupFile(path)), testing::PngBytes());
}

// The output folder names the image's own folder in another spelling: still in place, with a
// backup, and a restore must not delete the image.
TEST_F(TaskImageTest, OwnFolderInAnotherSpellingCountsAsInPlace) {
    fs::create_directories(root_.Sub("x"));
    fs::create_directory_symlink(pics_, root_.Sub("link"));
    const std::string spellings[] = {pics_ + "/", pics_ + "/.", root_.Sub("x/../pics"),
                                     root_.Sub("link"), root_.Sub("link/")};
    for (const auto& dir : spellings) {
        for (const char* format : {"", "webp_lossy"}) {
            SCOPED_TRACE(dir + " " + format);
            const std::string path = Picture("a.png", testing::PngBytes());
            ImagePtr image = Image(path, Opt(dir, format));
            EXPECT_TRUE(image->IsReplacing());
            const std::string want = *format ? path + ".webp" : path;
            EXPECT_EQ(image->OutputPath(), want);

            ASSERT_FALSE(image->Compress());
            EXPECT_EQ(ReadFile(BackupFile(path)), testing::PngBytes());
            EXPECT_EQ(image->CompressedImagePath(), want);
            ASSERT_FALSE(image->Restore());
            EXPECT_EQ(ReadFile(path), testing::PngBytes());
            EXPECT_FALSE(fs::exists(path + ".webp"));
        }
    }
}

// Queueing a compressed image again replaces its option; its files stay where the compression
// that made them put them, so a restore still brings the original back.
TEST_F(TaskImageTest, PlacementOfACompressedImageFollowsTheOptionItWasCompressedWith) {
    const std::string out = root_.Sub("out");
    fs::create_directories(out);
    const std::string path = Picture("a.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt("", ""));
    ASSERT_FALSE(image->Compress());

    image->SetOption(Opt(out, "webp_lossless"));
    EXPECT_EQ(image->CompressedImagePath(), path);
    EXPECT_EQ(image->OriginalImagePath(), BackupFile(path));
    EXPECT_TRUE(image->IsReplacing());
    EXPECT_FALSE(image->IsReplacingWithDifferentFormat());
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(ReadFile(path), testing::PngBytes());

    // Once uncompressed, the new option decides, and the next compression backs up the original.
    EXPECT_EQ(image->OutputPath(), out + "/a.png.webp");
    image->SetOption(Opt("", ""));
    ASSERT_FALSE(image->Compress());
    EXPECT_EQ(ReadFile(BackupFile(path)), testing::PngBytes());
}

// A copy back that failed leaves the backup as the only copy of the original: it is put back
// before the next compression, and kept when that fails again. (Here a misbehaving tool wrecks
// the image's own path, which it was never given to write.)
TEST_F(TaskImageTest, HeldBackupIsPutBackBeforeANewOne) {
    const std::string path = Picture("a.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt("", ""));
    tools_.Set("pngquant-mod", "rm -f \"$IN\"; mkdir \"$IN\"; exit 4");

    Error err = image->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("status 4"), std::string::npos) << err.Text();
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(image->backupPath(), BackupFile(path));
    EXPECT_EQ(image->OriginalImagePath(), BackupFile(path));

    // Still blocked: the compression fails with the copy's error and runs no tool.
    tools_.Set("pngquant-mod", testing::kShrink);
    tools_.ClearCalls();
    err = image->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err, kErrorFormatNotSupported);
    EXPECT_TRUE(tools_.CallLines().empty());
    EXPECT_EQ(ReadFile(BackupFile(path)), testing::PngBytes());

    // Someone saved a file of their own at Path meanwhile: it is never replaced. The original
    // moves aside, where it is listed and can be put back beside that file.
    fs::remove(path);
    const std::string theirs = "\x89PNG someone else's picture, longer than forty bytes";
    WriteFile(path, theirs);
    ASSERT_FALSE(image->Compress());
    EXPECT_EQ(image->backupPath(), BackupFile(path));  // the new backup is of their file
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(ReadFile(path), theirs);
    const std::vector<KeptBackup> kept = Backups().ListKept();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].imagePath, path);
    EXPECT_EQ(kept[0].size, static_cast<std::int64_t>(testing::PngBytes().size()));
    auto [to, err2] = Backups().RestoreKept(kept[0].id);
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(to, pics_ + "/a.kept.png");
    EXPECT_EQ(ReadFile(to), testing::PngBytes());
    EXPECT_EQ(ReadFile(path), theirs);
    EXPECT_TRUE(Backups().ListKept().empty());
    EXPECT_TRUE(Backups().RestoreKept(kept[0].id).err);  // gone once restored
}

// Tools run in the tool directory, so relative paths reach them in absolute form, while the image
// keeps its paths as given.
TEST_F(TaskImageTest, RelativePathsReachToolsAbsolute) {
    struct Cwd {
        fs::path saved = fs::current_path();
        explicit Cwd(const std::string& to) { fs::current_path(to); }
        ~Cwd() { fs::current_path(saved); }
    } cwd(pics_);
    const std::string abs = fs::current_path().string();
    Picture("-dash.gif", testing::GifBytes());
    fs::create_directories(pics_ + "/out");

    ImagePtr inPlace = Image("-dash.gif", Opt("", ""));
    ASSERT_FALSE(inPlace->Compress());
    ASSERT_EQ(tools_.CallLines().size(), 1u);
    EXPECT_EQ(CallWithTemp(tools_.CallLines()[0], abs, ".gif"),
              "gifsicle -O5 --lossy=30 -o <temp> " + abs + "/-dash.gif");
    EXPECT_EQ(inPlace->CompressedImagePath(), "-dash.gif");
    ASSERT_FALSE(inPlace->Restore());

    tools_.ClearCalls();
    ImagePtr intoFolder = Image("-dash.gif", Opt("out", ""));
    ASSERT_FALSE(intoFolder->Compress());
    ASSERT_EQ(tools_.CallLines().size(), 1u);
    EXPECT_EQ(CallWithTemp(tools_.CallLines()[0], abs + "/out", ".gif"),
              "gifsicle -O5 --lossy=30 -o <temp> " + abs + "/-dash.gif");
    EXPECT_EQ(intoFolder->CompressedImagePath(), "out/-dash.gif");
    EXPECT_EQ(ReadFile("-dash.gif"), testing::GifBytes());
}

// The backup's name is 4 characters per 3 bytes of the path; past 255 the file system refuses it
// and a compression in place stops before any tool runs.
TEST_F(TaskImageTest, BackupNameTooLongStopsTheCompression) {
    for (size_t length : {189u, 190u}) {
        SCOPED_TRACE(length);
        tools_.ClearCalls();
        const size_t prefix = pics_.size() + 1;
        const std::string name = std::string(length - prefix - 4, 'n') + ".png";
        const std::string path = Picture(name, testing::PngBytes());
        ASSERT_EQ(path.size(), length);
        ImagePtr image = Image(path, Opt("", ""));
        Error err = image->Compress();
        if (length == 189) {
            EXPECT_FALSE(err) << err.Text();
            ASSERT_FALSE(image->Restore());
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err.Text().find("too long"), std::string::npos) << err.Text();
            EXPECT_TRUE(tools_.CallLines().empty());
        }
        EXPECT_EQ(ReadFile(path), testing::PngBytes());
    }
}

// While the tools run, the file at the image's path is the whole original and a complete backup
// of it is on disk; the tools write a temporary file beside it; only a smaller, complete result
// is renamed over the path, with the original's permission bits. Any other outcome leaves the
// path untouched (same file, same time) and nothing behind.
TEST_F(TaskImageTest, ToolsNeverWriteThePathAndFailuresLeaveItUntouched) {
    struct Case {
        const char* what;
        std::string_view action;
        const char* wantText;  // "" for success
    };
    const Case cases[] = {
        {"shrinks", testing::kShrink, ""},
        {"dies half way", testing::kDieHalfWay, "signal"},
        {"fails after a partial write", testing::kPartialThenFail, "status 3"},
        {"writes a larger result", testing::kGrow, "COMPRESS_LARGER"},
        {"writes a result of the same size", testing::kSameSize, "COMPRESS_LARGER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Picture("a.gif", testing::GifBytes());
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        SetOldTime(path);
        const ino_t inode = StatOf(path).st_ino;
        const std::string backup = BackupFile(path);
        // What the server promised before the tool started, checked while it runs.
        tools_.Set("gifsicle",
                   "[ \"$OUT\" != \"$IN\" ] || exit 71\n"
                   "cmp -s \"$IN\" '" +
                       backup + "' || exit 72\n" + std::string(c.action));
        ImagePtr image = Image(path, Opt("", ""));

        Error err = image->Compress();
        if (*c.wantText == '\0') {
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(ReadFile(path), testing::GifBytes().substr(0, 40));
            EXPECT_NE(StatOf(path).st_ino, inode);  // renamed into place, not rewritten
            EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u);
            EXPECT_EQ(ReadFile(backup), testing::GifBytes());
            EXPECT_TRUE(HasOldTime(backup));
            ASSERT_FALSE(image->Restore());
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err.Text().find(c.wantText), std::string::npos) << err.Text();
            EXPECT_FALSE(image->IsCompressed());
            EXPECT_EQ(StatOf(path).st_ino, inode);
            EXPECT_TRUE(HasOldTime(path));
            EXPECT_TRUE(NoBackupsLeft());
        }
        EXPECT_EQ(ReadFile(path), testing::GifBytes());  // restored, or never touched
        EXPECT_EQ(testing::TempFilesIn(pics_), std::vector<std::string>{});
    }
}

// Restore puts the original back whole (a temporary file renamed over the path) with its
// permission bits and modification time; also after a conversion in place deleted the path.
TEST_F(TaskImageTest, RestoreBringsBackBytesPermissionsAndModificationTime) {
    for (const char* format : {"", "webp_lossy"}) {
        SCOPED_TRACE(format);
        const std::string path = Picture("a.png", testing::PngBytes());
        ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
        SetOldTime(path);
        ImagePtr image = Image(path, Opt("", format));
        ASSERT_FALSE(image->Compress());

        ASSERT_FALSE(image->Restore());
        EXPECT_EQ(ReadFile(path), testing::PngBytes());
        EXPECT_EQ(StatOf(path).st_mode & 07777, 0604u);
        EXPECT_TRUE(HasOldTime(path));
        EXPECT_FALSE(fs::exists(path + ".webp"));
        EXPECT_TRUE(NoBackupsLeft());
        EXPECT_EQ(testing::TempFilesIn(pics_), std::vector<std::string>{});
    }
}

// A restore that cannot put the original in place changes nothing: the image stays compressed,
// its backup held and whole, and a later restore still works.
TEST_F(TaskImageTest, RestoreWhoseCopyFailsKeepsTheBackup) {
    const std::string path = Picture("a.jpg", testing::JpegBytes());
    ImagePtr image = Image(path, Opt("", ""));
    ASSERT_FALSE(image->Compress());
    // Something else took the path: a folder, which no file can be renamed over.
    fs::remove(path);
    WriteFile(path + "/inside", "x");

    Error err = image->Restore();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(path), std::string::npos) << err.Text();
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(image->backupPath(), BackupFile(path));
    EXPECT_EQ(ReadFile(BackupFile(path)), testing::JpegBytes());
    EXPECT_EQ(ReadFile(path + "/inside"), "x");
    EXPECT_EQ(testing::TempFilesIn(pics_), std::vector<std::string>{});

    fs::remove_all(path);
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(ReadFile(path), testing::JpegBytes());
}

// Whatever lies under an image's backup name when a new backup is made (a backup an earlier run
// could not hand back, a link planted there) is moved aside with its name, never replaced or
// written through.
TEST_F(TaskImageTest, AnythingUnderTheBackupNameIsKeptAsideNeverReplaced) {
    const std::string victim = root_.Sub("victim.txt");
    WriteFile(victim, "the victim's own file");
    struct Case {
        const char* what;
        bool link;
    };
    for (const Case& c : {Case{"an earlier backup", false}, Case{"a planted link", true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(cache_);
        const std::string path = Picture("a.png", testing::PngBytes());
        const std::string backup = BackupFile(path);
        fs::create_directories(cache_ + "/backup");
        fs::permissions(cache_ + "/backup", fs::perms::owner_all);
        if (c.link) {
            fs::create_symlink(victim, backup);
        } else {
            WriteFile(backup, "an earlier original");
        }
        ImagePtr image = Image(path, Opt("", ""));
        ASSERT_FALSE(image->Compress());
        EXPECT_EQ(ReadFile(backup), testing::PngBytes());
        EXPECT_FALSE(fs::is_symlink(backup));

        std::vector<fs::path> kept;
        for (const auto& e : fs::recursive_directory_iterator(cache_ + "/backup/.kept"))
            if (e.path().filename() == fs::path(backup).filename()) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(kept[0]));
        } else {
            EXPECT_EQ(ReadFile(kept[0]), "an earlier original");
        }
        ASSERT_FALSE(image->Restore());
        EXPECT_EQ(ReadFile(path), testing::PngBytes());
        EXPECT_EQ(ReadFile(victim), "the victim's own file");
    }
}

TEST_F(TaskImageTest, ThumbnailIsMadeOnceFromTheOriginal) {
    const std::string path = Picture("wide.png", testing::RealPng(800, 200));
    ImagePtr image = Image(path, Opt("", ""));
    ASSERT_FALSE(image->Compress());  // the fake tool leaves 40 bytes that are no longer a PNG

    Result<std::string> thumb = image->ThumbnailImagePath(thumbnails_);
    ASSERT_FALSE(thumb.err) << thumb.err.Text();
    EXPECT_EQ(thumb.value, cache_ + "/thumbnail/" + EncodeCacheName(path));
    EXPECT_EQ(image->thumbnailPath(), thumb.value);
    auto decoded = img::MakeThumbnail(thumb.value, thumbnails_);
    ASSERT_FALSE(decoded.err) << decoded.err.Text();
    EXPECT_EQ(decoded.value.width, 400u);
    EXPECT_EQ(decoded.value.height, 100u);
    EXPECT_EQ((fs::status(thumb.value).permissions() & fs::perms::all), fs::perms(0666 & ~[] {
                  mode_t mask = ::umask(0);
                  ::umask(mask);
                  return mask;
              }()));

    // Remembered: not made again, not even looked at.
    fs::remove(thumb.value);
    Result<std::string> again = image->ThumbnailImagePath(thumbnails_);
    EXPECT_FALSE(again.err);
    EXPECT_EQ(again.value, thumb.value);
    EXPECT_FALSE(fs::exists(thumb.value));
}

TEST_F(TaskImageTest, FailedThumbnailIsNotRemembered) {
    const std::string path = Picture("broken.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt("", ""));
    Result<std::string> thumb = image->ThumbnailImagePath(thumbnails_);
    EXPECT_TRUE(thumb.err);
    EXPECT_EQ(image->thumbnailPath(), "");

    Picture("broken.png", testing::RealPng(10, 10));
    thumb = image->ThumbnailImagePath(thumbnails_);
    ASSERT_FALSE(thumb.err) << thumb.err.Text();
    EXPECT_TRUE(fs::exists(thumb.value));
}

// With the option's measure a successful result carries its distance from the original, in place
// (measured against the backup) and in a folder; without it, or when the result cannot be
// measured, there is none, and the compression succeeds all the same.
TEST_F(TaskImageTest, MeasureGivesTheResultsDistance) {
    const std::string out = root_.Sub("out");
    fs::create_directories(out);
    tools_.Set("avifenc", testing::PutConverted16("avif"));
    tools_.Set("cjxl", testing::PutConverted16("jxl"));
    tools_.Set("gifsicle", testing::kShrink);  // 40 bytes of a GIF: nothing a decoder takes
    struct Case {
        const char* name;
        std::string bytes;
        std::string outputDir, format;
        bool measure;
        bool measured;
    };
    const Case cases[] = {
        {"a.png", testing::NoisePng16(), "", "avif", true, true},  // in place: the backup
        {"b.jpg", testing::NoiseJpeg16(), out, "avif", true, true},
        {"c.png", testing::NoisePng16(), "", "avif", false, false},
        {"d.gif", testing::GifBytes(), "", "", true, false},  // the result does not decode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        const std::string path = Picture(c.name, c.bytes);
        auto image = Image(
            path, std::make_shared<const Option>(Option{c.outputDir, c.format, false, c.measure}));
        ASSERT_FALSE(image->Compress());
        const TaskImage::Status status = image->Snapshot();
        ASSERT_TRUE(status.isCompressed);
        ASSERT_EQ(status.distance.has_value(), c.measured);
        if (c.measured) {
            // Noise against another picture altogether: far apart, and in hundredths.
            EXPECT_GT(*status.distance, 1.0);
            EXPECT_DOUBLE_EQ(*status.distance * 100, std::round(*status.distance * 100));
        }
        EXPECT_EQ(log.CountLines("[task] measure"), c.measure && !c.measured ? 1 : 0) << log.Text();

        ASSERT_FALSE(image->Restore());
        EXPECT_FALSE(image->Snapshot().distance);
    }
}

}  // namespace
}  // namespace vorlin::task
