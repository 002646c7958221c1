// The file utilities and private folders on Windows, run under Wine, with paths holding
// characters outside every ANSI code page.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/temp_dir.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/private_folder.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin {
namespace {

using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// A path in Windows spelling, as UTF-8 text.
std::string Win(const fs::path& p) {
    // native() is UTF-16 on Windows. path::string() would convert through the ANSI code page,
    // which can't hold names such as those used below.
    return platform::win32::Narrow(p.native());
}

TEST(PrivateFolder, CreatedForTheUserAndCheckedWhenItExists) {
    TempDir dir;
    const std::string folder = Win(dir.path() / "cache" / "backup");
    // An Error tests true on failure, so false here means success. The test makes neither "cache"
    // nor "backup" itself, so the call has to create the parent as well.
    ASSERT_FALSE(platform::EnsurePrivateFolder(folder));
    EXPECT_TRUE(fs::is_directory(dir.path() / "cache" / "backup"));
    EXPECT_FALSE(platform::EnsurePrivateFolder(folder));  // ours: accepted again

    // A plain file already at the path must be refused, and the message must repeat the path as
    // the caller spelled it.
    WriteFile(dir.path() / "plain", "x");
    const Error notFolder = platform::EnsurePrivateFolder(Win(dir.path() / "plain"));
    ASSERT_TRUE(notFolder);
    EXPECT_EQ(notFolder.Text(), "cache folder " + Win(dir.path() / "plain") + " is not a folder");
}

TEST(Files, ScanCopyAndReadWithNamesOutsideTheCodePage) {
    TempDir dir;
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9t\xc3\xa9";  // 日本 été
    const fs::path folder = dir.path() / fs::path(platform::win32::Widen(name));
    WriteFile(folder / fs::path(platform::win32::Widen("\xce\xb1.PNG")), "12345");
    WriteFile(folder / "sub" / "b.gif", "1");
    WriteFile(folder / "notes.txt", "x");
    const std::string root = Win(folder);

    // b.gif is reached twice, by walking root and as a path of its own. Both results must stay,
    // because entries are told apart by spelling: the walk joins with a backslash, while the
    // second keeps the slash it was given. The upper-case .PNG counts as an image and notes.txt
    // does not.
    const auto found = util::GrepImages({root, root + "/sub/b.gif"});
    std::map<std::string, std::int64_t> sizes;
    for (const auto& [p, info] : found) sizes[p] = info.size;
    const std::map<std::string, std::int64_t> want = {
        {root + "\\\xce\xb1.PNG", 5}, {root + "\\sub\\b.gif", 1}, {root + "/sub/b.gif", 1}};
    EXPECT_EQ(sizes, want);

    // Neither "a" nor the folder below it exists yet, so CopyFile has to create both.
    const std::string copy = root + "\\a\\\xce\xb2\\copy.png";
    ASSERT_FALSE(util::CopyFile(root + "\\\xce\xb1.PNG", copy));
    auto [bytes, err] = util::ReadWholeFile(copy, 1 << 20);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(bytes, "12345");

    // With no source to copy, the call must fail without leaving the destination folder "x"
    // behind.
    const Error missing = util::CopyFile(root + "\\none.png", root + "\\x\\y.png");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(fs::exists(folder / "x"));
}

}  // namespace
}  // namespace vorlin
