// A server that ends (it is always killed) and starts again on the same cache: images compressed
// in place by the earlier run are taken over and restored; backups it cannot take over are never
// lost; its temporary files are never registered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "task/task_fixture.hpp"
#include "vorlin/task/cache_name.hpp"
#include "vorlin/task/task_manager.hpp"

namespace vorlin::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

class AdoptionTest : public testing::TaskTest {
  protected:
    // One run of the server: includes the pictures, compresses them all in place and ends
    // without restoring anything.
    void RunThatCompressesAndEnds() {
        TaskManager m(settings_, 2);
        std::vector<ImagePtr> images = m.Include({pics_});
        m.Compress({}, std::make_shared<const Option>());
        for (auto end = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < end;) {
            bool all = true;
            for (const auto& image : images) all = all && image->IsCompressed();
            if (all) return;
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "the compressions did not end";
    }
    std::string RecordFile(const std::string& path) const {
        return cache_ + "/backup/.record/" + EncodeCacheName(path);
    }
    // Backups moved aside for `path`, by content.
    std::vector<std::string> KeptBackups(const std::string& path) const {
        std::vector<std::string> kept;
        const fs::path dir = cache_ + "/backup/.kept";
        if (!fs::exists(dir)) return kept;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename() == EncodeCacheName(path)) kept.push_back(ReadFile(e.path()));
        return kept;
    }
};

TEST_F(AdoptionTest, ARestartedServerTakesOverCompressedImagesAndRestoresThem) {
    const std::pair<const char*, std::string> pictures[] = {{"a.png", testing::PngBytes()},
                                                            {"b.jpg", testing::JpegBytes()},
                                                            {"c.gif", testing::GifBytes()}};
    const struct timespec old[2] = {{1000000000, 5}, {1000000000, 5}};
    for (const auto& [name, bytes] : pictures) {
        ASSERT_EQ(::utimensat(AT_FDCWD, Picture(name, bytes).c_str(), old, 0), 0);
    }
    RunThatCompressesAndEnds();

    TaskManager again(settings_, 1);
    std::vector<ImagePtr> images = again.Include({pics_});
    ASSERT_EQ(images.size(), 3u);
    for (const auto& image : images) {
        SCOPED_TRACE(image->path);
        EXPECT_TRUE(image->IsCompressed());
        EXPECT_EQ(image->CompressedSize(), 40);
        EXPECT_EQ(image->originalSize, 206);
        EXPECT_EQ(image->backupPath(), BackupFile(image->path));
        EXPECT_EQ(image->OriginalImagePath(), BackupFile(image->path));
        EXPECT_EQ(image->CompressedImagePath(), image->path);
    }
    again.Restore({images[0]->id, images[1]->id, images[2]->id});
    for (const auto& [name, bytes] : pictures) {
        const std::string path = pics_ + "/" + name;
        EXPECT_EQ(ReadFile(path), bytes) << name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    }
    EXPECT_TRUE(NoBackupsLeft());

    TaskManager third(settings_, 1);
    for (const auto& image : third.Include({pics_})) EXPECT_FALSE(image->IsCompressed());
}

// A backup whose record does not match what lies at the path is not taken over. It is dropped
// only when the path holds its bytes again; otherwise it is kept aside, and a new compression
// makes a new backup beside it.
TEST_F(AdoptionTest, BackupsThatDoNotMatchThePathAreKeptOrDropped) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> after;
        bool kept;
    };
    const Case cases[] = {
        {"the file at the path was changed",
         [](const std::string& path) { WriteFile(path, testing::PngBytes('z').substr(0, 40)); },
         true},
        {"no record", [this](const std::string& path) { fs::remove(RecordFile(path)); }, true},
        {"a damaged record",
         [this](const std::string& path) { WriteFile(RecordFile(path), "{\"resultSize\":"); },
         true},
        {"no record, and the original is at the path",
         [this](const std::string& path) {
             fs::remove(RecordFile(path));
             WriteFile(path, testing::PngBytes());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(cache_);
        const std::string path = Picture("a.png", testing::PngBytes());
        RunThatCompressesAndEnds();
        c.after(path);
        const std::string before = ReadFile(path);

        TaskManager again(settings_, 1);
        std::vector<ImagePtr> images = again.Include({pics_});
        ASSERT_EQ(images.size(), 1u);
        EXPECT_FALSE(images[0]->IsCompressed());
        EXPECT_EQ(images[0]->backupPath(), "");
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_FALSE(fs::exists(BackupFile(path)));
        if (c.kept) {
            EXPECT_EQ(KeptBackups(path), std::vector<std::string>{testing::PngBytes()});
        } else {
            EXPECT_TRUE(KeptBackups(path).empty());
            EXPECT_TRUE(NoBackupsLeft());
        }

        // The image compresses (its 40 bytes may not shrink) and restores as any other; the
        // kept backup stays.
        images[0]->SetOption(std::make_shared<const Option>());
        if (!images[0]->Compress()) {
            EXPECT_EQ(ReadFile(BackupFile(path)), before);
            ASSERT_FALSE(images[0]->Restore());
        }
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(KeptBackups(path).size(), c.kept ? 1u : 0u);
    }
}

TEST_F(AdoptionTest, TemporaryFilesAreNeverRegisteredAndLeftoversOfEndedRunsGo) {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string stale =
        Picture(".vorlin-tmp-" + std::to_string(ended) + "-0-0badf00d.png", testing::PngBytes());
    const std::string mine =
        Picture(".vorlin-tmp-" + std::to_string(::getpid()) + "-0-0badf00d.jpg", "");
    Picture("a.png", testing::PngBytes());

    TaskManager m(settings_, 1);
    std::vector<ImagePtr> images = m.Include({pics_});
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]->path, pics_ + "/a.png");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(mine));  // this process may be writing it
}

}  // namespace
}  // namespace vorlin::task
