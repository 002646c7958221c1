// The cache's backup and thumbnail folders in a cache directory other users can write to (the
// default is /tmp): folders they made first or could change are refused, and links they plant
// under cache names never lead the server to write or read the file they point at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include "support/unprivileged.hpp"
#include "task/task_fixture.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/task/task_image.hpp"
#include "vorlin/util/platform/private_folder.hpp"

namespace vorlin::task {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

using PrivateCacheTest = testing::TaskTest;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(PrivateCacheTest, FoldersAreCreatedPrivate) {
    const std::string path = Picture("a.png", testing::RealPng(20, 20));
    const mode_t saved = ::umask(0);  // even a umask that lets everything through
    ImagePtr image = Image(path, std::make_shared<const Option>());
    const Error err = image->Compress();
    const Result<std::string> thumb = image->ThumbnailImagePath(thumbnails_);
    ::umask(saved);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(thumb.err) << thumb.err.Text();
    EXPECT_EQ(ModeOf(cache_ + "/backup"), 0700u);
    EXPECT_EQ(ModeOf(cache_ + "/thumbnail"), 0700u);
}

// Each case prepares both folders; compressions and thumbnails are then refused with a text that
// says why, no tool runs and nothing is written into the folders.
TEST_F(PrivateCacheTest, FoldersOthersCouldChangeAreRefused) {
    const std::string elsewhere = root_.Sub("elsewhere");
    // The unprivileged user must reach the cache directory.
    fs::permissions(root_.path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> make;
        const char* wantText;
    };
    const Case cases[] = {
        {"a symbolic link",
         [&](const std::string& dir) {
             const std::string target = elsewhere + "/" + fs::path(dir).filename().string();
             fs::create_directories(target);
             fs::permissions(target, fs::perms::owner_all);
             fs::create_directory_symlink(target, dir);
         },
         "is a symbolic link"},
        {"writable by everybody",
         [](const std::string& dir) {
             fs::create_directories(dir);
             fs::permissions(dir, fs::perms::all);
         },
         "is writable by others"},
        {"writable by the group",
         [](const std::string& dir) {
             fs::create_directories(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all);
         },
         "is writable by others"},
        {"not a folder", [](const std::string& dir) { WriteFile(dir, "file"); }, "is not a folder"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (::geteuid() == 0) {
        all.push_back({"made by another user",
                       [](const std::string& dir) {
                           const std::string made = testing::RunUnprivileged([&] {
                               return ::mkdir(dir.c_str(), 0700) == 0 ? std::string("made")
                                                                      : std::string();
                           });
                           ASSERT_EQ(made, "made");
                       },
                       "is owned by another user"});
    } else {
        std::cout << "not root: the case of another user's folders is not run\n";
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.what);
        fs::remove_all(cache_);
        fs::remove_all(elsewhere);
        fs::create_directories(cache_);
        fs::permissions(cache_, fs::perms::all | fs::perms::sticky_bit);  // as /tmp is
        c.make(cache_ + "/backup");
        c.make(cache_ + "/thumbnail");
        if (::testing::Test::HasFatalFailure()) return;
        tools_.ClearCalls();
        const std::string path = Picture("a.png", testing::RealPng(20, 20));
        const std::string original = ReadFile(path);

        ImagePtr image = Image(path, std::make_shared<const Option>());
        Error err = image->Compress();
        ASSERT_TRUE(err);
        EXPECT_NE(err.Text().find(cache_ + "/backup " + c.wantText), std::string::npos)
            << err.Text();
        EXPECT_TRUE(tools_.CallLines().empty());
        EXPECT_EQ(ReadFile(path), original);

        Result<std::string> thumb = image->ThumbnailImagePath(thumbnails_);
        ASSERT_TRUE(thumb.err);
        EXPECT_NE(thumb.err.Text().find(cache_ + "/thumbnail " + c.wantText), std::string::npos)
            << thumb.err.Text();

        for (const char* folder : {"/backup", "/thumbnail"}) {
            if (fs::is_directory(cache_ + folder)) {
                EXPECT_TRUE(fs::is_empty(cache_ + folder)) << folder;
            }
        }
        if (fs::exists(elsewhere)) {
            for (const auto& e : fs::recursive_directory_iterator(elsewhere))
                EXPECT_TRUE(e.is_directory()) << e.path();
        }
    }
}

// In private folders that hold planted links (left from before they were private, or by any
// other means): a backup or thumbnail written under the link's name replaces the link, and a
// backup that became a link is not read through.
TEST_F(PrivateCacheTest, PlantedLinksUnderCacheNamesNeverReachTheirTarget) {
    const std::string victim = root_.Sub("victim.png");
    const std::string victimBytes = testing::RealPng(30, 30);
    WriteFile(victim, victimBytes);
    ASSERT_FALSE(platform::EnsurePrivateFolder(cache_ + "/backup"));
    ASSERT_FALSE(platform::EnsurePrivateFolder(cache_ + "/thumbnail"));
    const std::string path = Picture("a.png", testing::RealPng(20, 20));
    const std::string original = ReadFile(path);
    const std::string name = EncodeCacheName(path);
    fs::create_symlink(victim, cache_ + "/thumbnail/" + name);
    fs::create_symlink(victim, cache_ + "/backup/" + name);

    ImagePtr image = Image(path, std::make_shared<const Option>());
    Result<std::string> thumb = image->ThumbnailImagePath(thumbnails_);
    ASSERT_FALSE(thumb.err) << thumb.err.Text();
    EXPECT_FALSE(fs::is_symlink(thumb.value));
    ASSERT_FALSE(image->Compress());
    EXPECT_FALSE(fs::is_symlink(BackupFile(path)));
    EXPECT_EQ(ReadFile(BackupFile(path)), original);
    EXPECT_EQ(ReadFile(victim), victimBytes);

    // The held backup is swapped for a link: restoring refuses to copy the victim's bytes.
    fs::remove(BackupFile(path));
    fs::create_symlink(victim, BackupFile(path));
    const std::string result = ReadFile(path);
    EXPECT_TRUE(image->Restore());
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(ReadFile(path), result);
    EXPECT_EQ(ReadFile(victim), victimBytes);
}

}  // namespace
}  // namespace vorlin::task
