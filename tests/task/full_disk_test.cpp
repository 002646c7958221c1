// Full disks: the image folder, and separately the cache, on a small tmpfs. A compression or a
// restore that runs out of room fails cleanly: the file at the image's path stays whole (the
// original, or the complete result), the backup stays whole, and nothing half written is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "task/task_fixture.hpp"
#include "vorlin/task/task_image.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::task {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// A tmpfs of `kib` KiB mounted on `dir` for the fixture's life.
class SmallDisk {
  public:
    SmallDisk(std::string dir, int kib) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }
    // Takes every byte left but `leave`, so that a larger write fails with ENOSPC.
    void Fill(std::uint64_t leave = 0) const {
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
        const std::uint64_t free = std::uint64_t(vfs.f_bavail) * vfs.f_frsize;
        std::uint64_t take = free > leave ? free - leave : 0;
        platform::UniqueFd fd(
            ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
        ASSERT_TRUE(fd.valid());
        static const char block[4096] = {};
        while (take > 0) {
            const ssize_t n = ::write(fd.get(), block, std::min<std::uint64_t>(take, sizeof block));
            if (n <= 0) break;
            take -= static_cast<std::uint64_t>(n);
        }
    }
    void Free() const { fs::remove(dir_ + "/filler"); }

  private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_;
};

#define REQUIRE_MOUNTED(disk)                                  \
    if (!(disk).Mounted())                                     \
    GTEST_SKIP() << "mount -t tmpfs refused (" << (disk).Why() \
                 << "): full-disk cases need root with mount rights"

class FullDiskTest : public testing::TaskTest {
  protected:
    ImagePtr InPlace(const std::string& path) const {
        return Image(path, std::make_shared<const Option>());
    }
    // A picture of `bytes` bytes that the format test takes for a PNG.
    static std::string Png(size_t bytes) {
        std::string png = testing::PngBytes();
        png.resize(bytes, 'q');
        return png;
    }
};

// The image folder is full: the tools have no room for their output, and a restore no room for
// the original.
TEST_F(FullDiskTest, ImageFolderFull) {
    SmallDisk disk(pics_, 256);
    REQUIRE_MOUNTED(disk);
    const std::string original = Png(100 * 1024);
    const std::string path = Picture("a.png", original);
    ImagePtr image = InPlace(path);

    struct Case {
        const char* what;
        std::uint64_t leave;
        std::string_view action;
    };
    // No room for the temporary copy the tool starts from, or for what the tool writes.
    const Case cases[] = {{"no room at all", 0, testing::kShrink},
                          {"the tool's write fails", 110 * 1024, "cat \"$IN\" \"$IN\" > \"$OUT\""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disk.Fill(c.leave);
        tools_.ClearCalls();
        tools_.Set("pngquant-mod", c.action);
        Error err = image->Compress();
        EXPECT_EQ(tools_.CallLines().size(), c.leave == 0 ? 0u : 1u);
        ASSERT_TRUE(err);
        EXPECT_FALSE(image->IsCompressed());
        EXPECT_EQ(ReadFile(path), original);
        EXPECT_TRUE(NoBackupsLeft());
        EXPECT_EQ(testing::TempFilesIn(pics_), std::vector<std::string>{});
        disk.Free();
    }

    // Compressed while there was room; restoring into the full folder fails and keeps both the
    // complete result at the path and the backup; with room again it works.
    tools_.Set("pngquant-mod", testing::kShrink);
    ASSERT_FALSE(image->Compress());
    const std::string result = ReadFile(path);
    disk.Fill();
    Error err = image->Restore();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("No space left"), std::string::npos) << err.Text();
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(ReadFile(path), result);
    EXPECT_EQ(ReadFile(BackupFile(path)), original);
    EXPECT_EQ(testing::TempFilesIn(pics_), std::vector<std::string>{});
    disk.Free();
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(ReadFile(path), original);
}

// The cache is full: with no room for the backup, no tool runs; with no room for the backup's
// record (the disk filled while the tool ran), the result never reaches the path.
TEST_F(FullDiskTest, CacheFull) {
    SmallDisk disk(cache_, 128);
    REQUIRE_MOUNTED(disk);

    const std::string big = Png(200 * 1024);
    const std::string bigPath = Picture("big.png", big);
    ImagePtr bigImage = InPlace(bigPath);
    Error err = bigImage->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("No space left"), std::string::npos) << err.Text();
    EXPECT_TRUE(tools_.CallLines().empty());
    EXPECT_EQ(ReadFile(bigPath), big);
    EXPECT_TRUE(NoBackupsLeft());
    EXPECT_EQ(testing::TempFilesIn(cache_ + "/backup"), std::vector<std::string>{});

    const std::string small = Png(8 * 1024);
    const std::string smallPath = Picture("small.png", small);
    tools_.Set("pngquant-mod", "head -c 100000000 /dev/zero > '" + cache_ +
                                   "/filler' 2>/dev/null\n" + std::string(testing::kShrink));
    ImagePtr smallImage = InPlace(smallPath);
    err = smallImage->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("No space left"), std::string::npos) << err.Text();
    EXPECT_FALSE(smallImage->IsCompressed());
    EXPECT_EQ(ReadFile(smallPath), small);
    EXPECT_TRUE(NoBackupsLeft());
    EXPECT_EQ(testing::TempFilesIn(pics_), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlin::task
