#include "vorlin/util/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace vorlin::util {
namespace {

using vorlin::testing::ReadFile;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;

std::map<std::string, std::int64_t> Sizes(const std::unordered_map<std::string, FileInfo>& found) {
    std::map<std::string, std::int64_t> out;
    for (const auto& [p, info] : found) out[p] = info.size;
    return out;
}

TEST(IsImageFileName, ByNameOnly) {
    struct Case {
        std::string_view name;
        bool image;
    };
    const Case cases[] = {
        {"a/x.PNG", true},
        {"v.Jpg", true},
        {"w.jpeg", true},
        {"x.GIF", true},
        {".png", true},
        {"a.png/b", false},
        {"a.txt", false},
        {"png", false},
        {"a.png.bak", false},
        {"C:\\d.x\\y.gif", true},
        {"a.gi\xC4\xB0"
         "f",
         false},
        {"a.G\xC4\xB0"
         "F",
         true},  // U+0130 lower-cases to "i"
        {"a.jpe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsImageFileName(c.name), c.image) << c.name;
}

class GrepImagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A/x.PNG, A/y.txt, A/v.Jpg, A/z.gif/w.jpeg, A/photos.png/ (a folder), A/notes.gif (text)
        WriteFile(dir.Sub("A/x.PNG"), "12345");
        WriteFile(dir.Sub("A/y.txt"), "t");
        WriteFile(dir.Sub("A/v.Jpg"), "123");
        WriteFile(dir.Sub("A/z.gif/w.jpeg"), "1234567");
        fs::create_directories(dir.Sub("A/photos.png"));
        WriteFile(dir.Sub("A/notes.gif"), "not a gif");
    }
    std::string A() const { return dir.Sub("A"); }
    TempDir dir;
};

TEST_F(GrepImagesTest, WalksFoldersByName) {
    auto found = GrepImages({A()});
    std::map<std::string, std::int64_t> want = {{A() + "/x.PNG", 5},
                                                {A() + "/v.Jpg", 3},
                                                {A() + "/z.gif/w.jpeg", 7},
                                                {A() + "/notes.gif", 9}};
    EXPECT_EQ(Sizes(found), want);
    EXPECT_FALSE(found.at(A() + "/x.PNG").isDir);
}

TEST_F(GrepImagesTest, GivenFileKeepsItsSpellingAndFolderEntriesAreCleaned) {
    const std::string odd = A() + "//./x.PNG";
    auto found = GrepImages({odd, A() + "/", A()});
    EXPECT_EQ(found.count(odd), 1u);
    EXPECT_EQ(found.count(A() + "/x.PNG"), 1u);  // same file, found again through its folder
    EXPECT_EQ(found.size(), 5u);
}

TEST_F(GrepImagesTest, MissingPathContributesNothing) {
    auto found = GrepImages({dir.Sub("missing"), dir.Sub("missing.png"), A()});
    EXPECT_EQ(found.size(), 4u);
}

TEST_F(GrepImagesTest, SymbolicLinksAreNotFollowed) {
    WriteFile(dir.Sub("B/inside.png"), "x");
    fs::create_directory_symlink(dir.Sub("B"), dir.Sub("A/link"));        // a link to a folder
    fs::create_directory_symlink(dir.Sub("B"), dir.Sub("A/folder.gif"));  // tested by its own name
    fs::create_symlink(dir.Sub("A/x.PNG"), dir.Sub("A/alias.png"));
    auto found = GrepImages({A()});
    EXPECT_EQ(found.count(A() + "/link/inside.png"), 0u);
    ASSERT_EQ(found.count(A() + "/folder.gif"), 1u);
    EXPECT_TRUE(found.at(A() + "/folder.gif").isSymlink);
    EXPECT_EQ(found.count(A() + "/alias.png"), 1u);
}

// The sorted paths that GrepImages finds, scanned as an unprivileged user (as root every
// folder is readable, so the failure could not happen).
std::vector<std::string> ScanAsUnprivileged(const std::vector<std::string>& paths) {
    const std::string text = vorlin::testing::RunUnprivileged([&] {
        std::vector<std::string> found;
        for (const auto& [p, info] : GrepImages(paths)) found.push_back(p);
        std::sort(found.begin(), found.end());
        std::string lines;
        for (const auto& p : found) lines += p + "\n";
        return lines;
    });
    std::vector<std::string> out;
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        out.push_back(text.substr(pos, nl - pos));
    return out;
}

TEST_F(GrepImagesTest, UnreadableFolderEndsThatWalkOnly) {
    WriteFile(dir.Sub("A/a.png"), "x");
    WriteFile(dir.Sub("A/m/locked/deep.png"), "x");
    WriteFile(dir.Sub("C/other.png"), "x");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir.Sub("A/m/locked"), fs::perms::none);
    // "a.png" sorts before "m" and is kept; every entry after "m" is never visited; the next
    // given path is walked as usual.
    std::vector<std::string> want = {A() + "/a.png", dir.Sub("C") + "/other.png"};
    EXPECT_EQ(ScanAsUnprivileged({A(), dir.Sub("C")}), want);
}

TEST(CopyFile, CreatesFolderChainAndCopiesBytes) {
    TempDir dir;
    std::string payload(300000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    WriteFile(dir.Sub("src.bin"), payload);
    ASSERT_FALSE(CopyFile(dir.Sub("src.bin"), dir.Sub("a/b/c/dst.bin")));
    EXPECT_EQ(ReadFile(dir.Sub("a/b/c/dst.bin")), payload);
}

TEST(CopyFile, TruncatesLargerDestination) {
    TempDir dir;
    WriteFile(dir.Sub("src"), "short");
    WriteFile(dir.Sub("dst"), std::string(1000, 'x'));
    ASSERT_FALSE(CopyFile(dir.Sub("src"), dir.Sub("dst")));
    EXPECT_EQ(ReadFile(dir.Sub("dst")), "short");
}

TEST(CopyFile, MissingSourceCreatesNothing) {
    TempDir dir;
    Error err = CopyFile(dir.Sub("nope"), dir.Sub("x/y/dst"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(dir.Sub("nope")), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(dir.Sub("x")));
}

TEST(CopyFile, ReportsUnwritableDestination) {
    TempDir dir;
    WriteFile(dir.Sub("src"), "data");
    fs::create_directories(dir.Sub("dst-is-folder"));
    EXPECT_TRUE(CopyFile(dir.Sub("src"), dir.Sub("dst-is-folder")));
    WriteFile(dir.Sub("plain-file"), "f");
    // The destination's folder is a file: creating or opening inside it fails.
    EXPECT_TRUE(CopyFile(dir.Sub("src"), dir.Sub("plain-file/dst")));
}

TEST(CopyFile, ReportsWriteFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    WriteFile(dir.Sub("src"), "data");
    Error err = CopyFile(dir.Sub("src"), "/dev/full");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("write"), std::string::npos) << err.Text();
}

TEST(StringInSlice, ExactBytes) {
    EXPECT_FALSE(StringInSlice("sRGB", {"srgb"}));
    EXPECT_TRUE(StringInSlice("sRGB", {"gAMA", "sRGB", "iCCP"}));
    EXPECT_FALSE(StringInSlice("sRGB", {}));
    EXPECT_FALSE(StringInSlice("sRGB", {"sRGB "}));
}

}  // namespace
}  // namespace vorlin::util
