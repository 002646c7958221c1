// A file's status, the changes copies make to it, and folder creation, through the platform
// seam: the same expectations on every system.
#include "vorlin/util/platform/file_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/files.hpp"
#include "vorlin/util/platform/open_folder.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::platform {
namespace {

using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;

TEST(FileStatus, KindAndSizeOfWhatAPathNames) {
    TempDir dir;
    WriteFile(dir.Sub("seven.png"), "1234567");
    std::filesystem::create_directories(dir.path() / "folder");
    struct Case {
        // A size of -1 means the size is not compared: what a folder reports as its size depends
        // on the file system.
        const char* name;
        bool regular, folder;
        std::int64_t size;
    };
    const Case cases[] = {{"seven.png", true, false, 7}, {"folder", false, true, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither name is a symlink, so the look that follows links and the one that does not must
        // give the same answer.
        for (auto* status : {&StatusOf, &LinkStatusOf}) {
            auto [st, err] = status(dir.Sub(c.name));
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(st.regular, c.regular);
            EXPECT_EQ(st.folder, c.folder);
            EXPECT_FALSE(st.symlink);
            if (c.size >= 0) {
                EXPECT_EQ(st.size, c.size);
            }
        }
    }
    const std::string missing = dir.Sub("missing.png");
    auto [st, err] = StatusOf(missing);
    ASSERT_TRUE(err);
    // rfind with position 0 matches only at the start, so this checks the prefix "stat <path>: "
    // and leaves the system's own wording after it open.
    EXPECT_EQ(err.Text().rfind("stat " + missing + ": ", 0), 0u) << err.Text();
}

// Looks by name in an open folder tell what looks at the whole paths tell, errors included.
TEST(FileStatus, AnOpenFolderLooksAndOpensByNameAsTheWholePathWould) {
    TempDir dir;
    WriteFile(dir.Sub("seven.png"), "1234567");
    std::filesystem::create_directories(dir.path() / "folder");
    auto [folder, openErr] = OpenFolder::Open(dir.path().string());
    ASSERT_FALSE(openErr) << openErr.Text();
    // One file, one folder and one name that does not exist, so both the success and the error
    // branch below are taken.
    for (const char* name : {"seven.png", "folder", "missing.png"}) {
        SCOPED_TRACE(name);
        const std::string whole = util::JoinFolderEntry(dir.path().string(), name);
        EXPECT_EQ(folder.PathOf(name), whole);
        for (const bool follow : {true, false}) {
            auto [byName, nameErr] = folder.StatusOf(name, follow);
            auto [byPath, pathErr] = follow ? StatusOf(whole) : LinkStatusOf(whole);
            // Both looks must succeed or both must fail before anything else is compared; for
            // missing.png only the error texts are left to compare, and the loop moves on.
            ASSERT_EQ(static_cast<bool>(nameErr), static_cast<bool>(pathErr));
            if (pathErr) {
                EXPECT_EQ(nameErr.Text(), pathErr.Text());
                continue;
            }
            EXPECT_EQ(byName.regular, byPath.regular);
            EXPECT_EQ(byName.folder, byPath.folder);
            // Equal identities show that the name and the whole path reached the same file, not
            // just two files of the same kind.
            EXPECT_EQ(byName.identity, byPath.identity);
            if (byPath.regular) {
                EXPECT_EQ(byName.size, 7);
            }
        }
    }
    auto [fd, fdErr] = folder.OpenFd("seven.png", O_RDONLY);
    ASSERT_FALSE(fdErr) << fdErr.Text();
    // One byte more than the file holds, so a read that returned too much would show. Nothing
    // relies on a terminator: the string is built from the count n.
    char bytes[8] = {};
    auto [n, readErr] = ReadSome(fd.get(), bytes, sizeof bytes, "seven.png");
    ASSERT_FALSE(readErr) << readErr.Text();
    EXPECT_EQ(std::string(bytes, n), "1234567");
    auto [missing, missingErr] = folder.OpenFd("missing.png", O_RDONLY);
    ASSERT_TRUE(missingErr);
    // The file was opened by its bare name, yet the error has to give the whole path.
    EXPECT_EQ(missingErr.Text().rfind("open " + folder.PathOf("missing.png") + ": ", 0), 0u)
        << missingErr.Text();
    EXPECT_TRUE(OpenFolder::Open(dir.Sub("seven.png")).err) << "a file is no folder";
    EXPECT_TRUE(OpenFolder::Open(dir.Sub("gone")).err);
}

TEST(FileStatus, ModeAndTimesSetThroughADescriptorReadBack) {
    TempDir dir;
    const std::string file = dir.Sub("a.jpg");
    WriteFile(file, "bytes");
    {
        auto [fd, openErr] = platform::OpenFd(file, O_RDONLY);
        ASSERT_FALSE(openErr) << openErr.Text();
        // The access time comes first and the modification time second, as the checks below read
        // them back. A descriptor opened only for reading is enough for this and for the mode.
        ASSERT_FALSE(SetTimesFd(fd.get(), {{1200000000, 0}, {1300000000, 500}}, file));
        ASSERT_FALSE(SetModeFd(fd.get(), 0444, file));
        auto [st, err] = StatusOfFd(fd.get(), file);
        ASSERT_FALSE(err) << err.Text();
        // 0222 covers the write bits of owner, group and others: 0444 & 0222 is 0. The read bits
        // are not compared.
        EXPECT_EQ(st.mode & 0222, 0u) << "read-only";
        EXPECT_EQ(st.times.modified.tv_sec, 1300000000);
        EXPECT_EQ(st.times.access.tv_sec, 1200000000);
        ASSERT_FALSE(SetModeFd(fd.get(), 0644, file));
    }
    // Looked up by path once the descriptor is closed: the second mode change must have left the
    // modification time and the five bytes alone.
    auto [st, err] = StatusOf(file);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_NE(st.mode & 0200, 0u) << "writable again";
    EXPECT_EQ(st.times.modified.tv_sec, 1300000000);
    EXPECT_EQ(st.size, 5);
}

// The change time is told, and setting the other times back moves it on (what `touch -r` does to
// an edited file): no one can make a changed file look untouched by it.
TEST(FileStatus, TheChangeTimeMovesWhenTheOtherTimesAreSetBack) {
    TempDir dir;
    const std::string file = dir.Sub("a.jpg");
    WriteFile(file, "bytes");
    auto before = StatusOf(file);
    ASSERT_FALSE(before.err) << before.err.Text();
    EXPECT_GE(before.value.changed.tv_nsec, 0);
    ASSERT_FALSE(SetTimes(file, {{1200000000, 0}, {1300000000, 0}}));
    auto after = StatusOf(file);
    ASSERT_FALSE(after.err) << after.err.Text();
    EXPECT_EQ(after.value.times.modified.tv_sec, 1300000000);
    // Not strictly greater, since both changes can fall within the same second.
    EXPECT_GE(after.value.changed.tv_sec, before.value.changed.tv_sec);
    // The change time comes from the system's clock, so it lies well past the 2009 time just set;
    // a status that reported the modification time here would fail.
    EXPECT_GT(after.value.changed.tv_sec, 1300000000);
}

TEST(FileStatus, MakeFolderTellsAnExistingFolderOnlyWhenAsked) {
    TempDir dir;
    const std::string folder = dir.Sub("kept");
    ASSERT_FALSE(MakeFolder(folder, 0700, false));
    EXPECT_TRUE(StatusOf(folder).value.folder);
    // With true as the last argument a folder that already exists counts as success; with false,
    // as below, the same call is an error.
    EXPECT_FALSE(MakeFolder(folder, 0700, true));
    const Error again = MakeFolder(folder, 0700, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.Text().rfind("mkdir " + folder + ": ", 0), 0u) << again.Text();
    EXPECT_TRUE(MakeFolder(dir.Sub("no/such/parent"), 0700, true)) << "parents are not made";
}

}  // namespace
}  // namespace vorlin::platform
