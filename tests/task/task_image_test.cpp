#include "vorlin/task/task_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "task/fake_tools.hpp"
#include "vorlin/img/thumbnail.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/task/errors.hpp"

namespace vorlin::task {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

std::shared_ptr<const Option> Opt(std::string outputDir, std::string format) {
    return std::make_shared<const Option>(Option{std::move(outputDir), std::move(format)});
}

ImagePtr Image(const std::string& path, const std::shared_ptr<const Option>& option) {
    ImagePtr image = NewTaskImage(path, static_cast<std::int64_t>(fs::file_size(path)));
    image->SetOption(option);
    return image;
}

// The first word of every tool call: which tools ran, in order.
std::vector<std::string> ToolsRun(const testing::FakeTools& tools) {
    std::vector<std::string> names;
    for (const auto& line : tools.Calls()) names.push_back(line.substr(0, line.find(' ')));
    return names;
}

using TaskImageTest = testing::TaskTest;

TEST(NewTaskImage, FirstImageOfTheProcessIsOneThenCounts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, counter at 0
    EXPECT_EXIT(
        {
            ImagePtr first = NewTaskImage("a.png", 1);
            ImagePtr second = NewTaskImage("a.png", 1);
            std::exit(first->ID == "1" && second->ID == "2" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ImagePtr a = NewTaskImage("x.png", 7);
    ImagePtr b = NewTaskImage("x.png", 7);
    EXPECT_EQ(std::stoll(b->ID), std::stoll(a->ID) + 1);
    EXPECT_EQ(a->Path, "x.png");
    EXPECT_EQ(a->OriginalSize, 7);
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

TEST_F(TaskImageTest, WebpInPlaceDeletesOriginalAndRestoreUndoesIt) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* format;
        const char* wantCall;
    };
    const Case cases[] = {
        {"a.png", testing::PngBytes(), "webp_lossy", "cwebp -o "},
        {"b.jpg", testing::JpegBytes(), "webp_lossless", "cwebp -lossless -o "},
        {"c.gif", testing::GifBytes(), "webp_lossy", "gif2webp -lossy -o "},
        {"d.gif", testing::GifBytes(), "webp_lossless", "gif2webp -o "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools_.ClearCalls();
        const std::string path = Picture(c.name, c.bytes);
        const std::string webp = path + ".webp";
        ImagePtr image = Image(path, Opt("", c.format));

        ASSERT_FALSE(image->Compress());
        ASSERT_EQ(tools_.Calls().size(), 1u);
        EXPECT_EQ(tools_.Calls()[0], std::string(c.wantCall) + webp + " -- " + path);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(ReadFile(webp), c.bytes.substr(0, 40));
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
    EXPECT_FALSE(image->isReplacing());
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

        EXPECT_EQ(image->Compress(), ErrorCompressLarger);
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

    EXPECT_EQ(image->Compress(), errorFormatNotSupported);
    EXPECT_TRUE(tools_.Calls().empty());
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
        EXPECT_EQ(image->Compress(), errorFormatNotSupported);
        EXPECT_EQ(ReadFile(path), bytes);
    }
    ImagePtr missing = NewTaskImage(pics_ + "/gone.png", 10);
    EXPECT_EQ(missing->Compress(), errorFormatNotSupported);
    EXPECT_TRUE(tools_.Calls().empty());
    EXPECT_FALSE(fs::exists(cache_ + "/backup"));
}

TEST_F(TaskImageTest, CompressTwiceAndRestoreUncompressedAreRefused) {
    const std::string path = Picture("a.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt("", ""));
    EXPECT_EQ(image->Restore(), errorNotCompressed);
    ASSERT_FALSE(image->Compress());
    tools_.ClearCalls();
    EXPECT_EQ(image->Compress(), errorAlreadyCompressed);
    EXPECT_TRUE(tools_.Calls().empty());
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
            EXPECT_TRUE(image->isReplacing());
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
    EXPECT_TRUE(image->isReplacing());
    EXPECT_FALSE(image->isReplacingWithDifferentFormat());
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(ReadFile(path), testing::PngBytes());

    // Once uncompressed, the new option decides, and the next compression backs up the original.
    EXPECT_EQ(image->OutputPath(), out + "/a.png.webp");
    image->SetOption(Opt("", ""));
    ASSERT_FALSE(image->Compress());
    EXPECT_EQ(ReadFile(BackupFile(path)), testing::PngBytes());
}

// A copy back that failed leaves the backup as the only copy of the original: it is put back
// before the next compression, and kept when that fails again.
TEST_F(TaskImageTest, HeldBackupIsPutBackBeforeANewOne) {
    const std::string path = Picture("a.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt("", ""));
    tools_.Set("pngquant-mod", "rm -f \"$OUT\"; mkdir \"$OUT\"; exit 4");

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
    EXPECT_NE(err, errorFormatNotSupported);
    EXPECT_TRUE(tools_.Calls().empty());
    EXPECT_EQ(ReadFile(BackupFile(path)), testing::PngBytes());

    // The file at Path holds something else now; the backup wins.
    fs::remove(path);
    WriteFile(path, "\x89PNG junk");
    ASSERT_FALSE(image->Compress());
    EXPECT_EQ(ReadFile(path), testing::PngBytes().substr(0, 40));
    EXPECT_EQ(ReadFile(BackupFile(path)), testing::PngBytes());
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(ReadFile(path), testing::PngBytes());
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
    ASSERT_EQ(tools_.Calls().size(), 1u);
    EXPECT_EQ(tools_.Calls()[0],
              "gifsicle -O5 --lossy=30 -o " + abs + "/-dash.gif " + abs + "/-dash.gif");
    EXPECT_EQ(inPlace->CompressedImagePath(), "-dash.gif");
    ASSERT_FALSE(inPlace->Restore());

    tools_.ClearCalls();
    ImagePtr intoFolder = Image("-dash.gif", Opt("out", ""));
    ASSERT_FALSE(intoFolder->Compress());
    ASSERT_EQ(tools_.Calls().size(), 1u);
    EXPECT_EQ(tools_.Calls()[0],
              "gifsicle -O5 --lossy=30 -o " + abs + "/out/-dash.gif " + abs + "/-dash.gif");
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
            EXPECT_TRUE(tools_.Calls().empty());
        }
        EXPECT_EQ(ReadFile(path), testing::PngBytes());
    }
}

TEST_F(TaskImageTest, ThumbnailIsMadeOnceFromTheOriginal) {
    const std::string path = Picture("wide.png", testing::RealPng(800, 200));
    ImagePtr image = Image(path, Opt("", ""));
    ASSERT_FALSE(image->Compress());  // the fake tool leaves 40 bytes that are no longer a PNG

    Result<std::string> thumb = image->ThumbnailImagePath();
    ASSERT_FALSE(thumb.err) << thumb.err.Text();
    EXPECT_EQ(thumb.value, cache_ + "/thumbnail/" + EncodeCacheName(path));
    EXPECT_EQ(image->thumbnailPath(), thumb.value);
    auto decoded = img::MakeThumbnail(thumb.value);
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
    Result<std::string> again = image->ThumbnailImagePath();
    EXPECT_FALSE(again.err);
    EXPECT_EQ(again.value, thumb.value);
    EXPECT_FALSE(fs::exists(thumb.value));
}

TEST_F(TaskImageTest, FailedThumbnailIsNotRemembered) {
    const std::string path = Picture("broken.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt("", ""));
    Result<std::string> thumb = image->ThumbnailImagePath();
    EXPECT_TRUE(thumb.err);
    EXPECT_EQ(image->thumbnailPath(), "");

    Picture("broken.png", testing::RealPng(10, 10));
    thumb = image->ThumbnailImagePath();
    ASSERT_FALSE(thumb.err) << thumb.err.Text();
    EXPECT_TRUE(fs::exists(thumb.value));
}

}  // namespace
}  // namespace vorlin::task
