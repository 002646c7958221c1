// Users' files under ordinary use: an output folder that already holds a file of the same name, a
// picture edited after or during its compression, one file reached by several spellings, and a
// converted picture taken over by a later run. Nothing that is not ours is ever replaced or
// deleted, and every original stays reachable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "task/task_fixture.hpp"
#include "vorlin/task/backup_store.hpp"
#include "vorlin/task/errors.hpp"
#include "vorlin/task/task_image.hpp"
#include "vorlin/task/task_manager.hpp"

namespace vorlin::task {
namespace {

namespace fs = std::filesystem;
using testing::Opt;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

// Longer than the 40 bytes the fake tools keep, so that an edit is never mistaken for a result.
const std::string kEdit = "\x89PNG an edit the user saved in a photo editor, 55 bytes";

using UsersFilesTest = testing::TaskTest;

TEST_F(UsersFilesTest, AnOutputFolderFileThatIsNotOursIsNeverReplaced) {
    const std::string out = root_.path().string() + "/out";
    fs::create_directories(out);
    fs::create_directories(pics_ + "/card1");
    fs::create_directories(pics_ + "/card2");
    const std::string first = Picture("card1/IMG_0001.png", testing::PngBytes('1'));
    const std::string second = Picture("card2/IMG_0001.png", testing::PngBytes('2'));
    const std::string other = Picture("other.png", testing::PngBytes('o'));
    const std::string stranger = "a file the user keeps here";
    WriteFile(out + "/other.png", stranger);

    // A stranger's file of the same name: the image fails, both files stay as they were.
    ImagePtr o = Image(other, Opt(out));
    Error err = o->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("already holds another file"), std::string::npos) << err.Text();
    EXPECT_EQ(ReadFile(out + "/other.png"), stranger);
    EXPECT_EQ(ReadFile(other), testing::PngBytes('o'));
    EXPECT_FALSE(o->IsCompressed());
    EXPECT_TRUE(testing::TempFilesIn(out).empty());

    // Two cards' IMG_0001.png into one folder: the second never replaces the first's result.
    ImagePtr a = Image(first, Opt(out));
    ASSERT_FALSE(a->Compress());
    const std::string result = ReadFile(out + "/IMG_0001.png");
    EXPECT_EQ(result, testing::PngBytes('1').substr(0, 40));
    ImagePtr b = Image(second, Opt(out));
    err = b->Compress();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("the result of " + first), std::string::npos) << err.Text();
    EXPECT_EQ(ReadFile(out + "/IMG_0001.png"), result);
    // Nor does a result that is not smaller, which an output folder otherwise keeps.
    tools_.Set("pngquant-mod", testing::kGrow);
    EXPECT_TRUE(b->Compress());
    EXPECT_EQ(ReadFile(out + "/IMG_0001.png"), result);
    tools_.Set("pngquant-mod", testing::kShrink);

    // The image's own earlier result, also one from an earlier run, is replaced.
    ASSERT_FALSE(a->Restore());
    EXPECT_FALSE(fs::exists(out + "/IMG_0001.png"));
    ASSERT_FALSE(a->Compress());
    ImagePtr again = Image(first, Opt(out));  // as a restarted server registers it
    tools_.Set("pngquant-mod", "head -c 30 \"$IN\" | put");
    ASSERT_FALSE(again->Compress());
    EXPECT_EQ(ReadFile(out + "/IMG_0001.png"), testing::PngBytes('1').substr(0, 30));

    // A result the user changed is theirs now: restore leaves it and still counts.
    WriteFile(out + "/IMG_0001.png", kEdit);
    ASSERT_FALSE(again->Restore());
    EXPECT_FALSE(again->IsCompressed());
    EXPECT_EQ(ReadFile(out + "/IMG_0001.png"), kEdit);
    EXPECT_EQ(ReadFile(first), testing::PngBytes('1'));
}

TEST_F(UsersFilesTest, AnEditAfterCompressionIsNeverReplacedByRestore) {
    const std::string path = Picture("a.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt(""));
    ASSERT_FALSE(image->Compress());
    WriteFile(path, kEdit);

    // Refused: the edit stays, the original stays in its backup, the image compressed.
    Error err = image->Restore();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("changed since it was compressed"), std::string::npos) << err.Text();
    EXPECT_EQ(ReadFile(path), kEdit);
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(ReadFile(image->OriginalImagePath()), testing::PngBytes());

    // Asked to, restore moves the edit beside the picture and brings the original back.
    WriteFile(pics_ + "/a.edited.png", "taken");
    ASSERT_FALSE(image->Restore(TaskImage::OnEdited::SetAside));
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(ReadFile(path), testing::PngBytes());
    EXPECT_EQ(ReadFile(pics_ + "/a.edited.png"), "taken");
    EXPECT_EQ(ReadFile(pics_ + "/a.edited-2.png"), kEdit);
    EXPECT_FALSE(fs::exists(BackupFile(path)));
}

TEST_F(UsersFilesTest, AConversionsRestoreKeepsAnEditedResultAndAFileAtTheOldName) {
    const std::string path = Picture("a.png", testing::PngBytes());
    ImagePtr image = Image(path, Opt("", "webp_lossy"));
    ASSERT_FALSE(image->Compress());
    ASSERT_FALSE(fs::exists(path));
    WriteFile(path + ".webp", kEdit);
    // A new picture saved under the old name meanwhile is not the original's place any more.
    WriteFile(path, "a new picture");
    ASSERT_TRUE(image->Restore());
    EXPECT_EQ(ReadFile(path), "a new picture");
    EXPECT_TRUE(image->IsCompressed());

    fs::remove(path);
    ASSERT_FALSE(image->Restore());
    EXPECT_EQ(ReadFile(path), testing::PngBytes());
    EXPECT_EQ(ReadFile(path + ".webp"), kEdit);
}

TEST_F(UsersFilesTest, RemovingAnEditedImageKeepsTheEditAndSetsTheOriginalAside) {
    const std::string path = Picture("a.png", testing::PngBytes());
    TaskManager m(settings_, 1);
    ImagePtr image = m.Include({path}).at(0);
    image->SetOption(Opt(""));
    ASSERT_FALSE(image->Compress());
    WriteFile(path, kEdit);

    m.Remove({image->id});
    EXPECT_EQ(ReadFile(path), kEdit);
    EXPECT_FALSE(fs::exists(BackupFile(path)));
    const std::vector<KeptBackup> kept = Backups().ListKept();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].imagePath, path);
    auto [to, err] = Backups().RestoreKept(kept[0].id);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(to, pics_ + "/a.kept.png");
    EXPECT_EQ(ReadFile(to), testing::PngBytes());
    EXPECT_EQ(ReadFile(path), kEdit);

    // Ids that name no kept original, or reach outside the kept folder, are refused.
    for (const std::string& id :
         std::vector<std::string>{"", "x", "../x/YQ==", "1/../../YQ==", kept[0].id})
        EXPECT_TRUE(Backups().RestoreKept(id).err) << id;
}

TEST_F(UsersFilesTest, AnEditDuringTheToolsRunFailsTheCompressionWithoutTouchingIt) {
    const std::string path = Picture("a.png", testing::PngBytes());
    const std::string started = root_.path().string() + "/started";
    const std::string go = root_.path().string() + "/go";
    // The tool waits until the test has saved over the picture.
    tools_.Set("pngquant-mod", "touch '" + started + "'; while [ ! -e '" + go +
                                   "' ]; do sleep 0.01; done; head -c 40 \"$IN\" | put");
    ImagePtr image = Image(path, Opt(""));
    auto compressed = std::async(std::launch::async, [&] { return image->Compress(); });
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !fs::exists(started) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(started));
    // An editor's save: a new file renamed over the picture.
    WriteFile(path + ".save", kEdit);
    fs::rename(path + ".save", path);
    WriteFile(go, "");

    Error err = compressed.get();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("changed while it was compressed"), std::string::npos) << err.Text();
    EXPECT_EQ(ReadFile(path), kEdit);
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(image->backupPath(), "");
    EXPECT_TRUE(testing::TempFilesIn(pics_).empty());
    // The version it replaced is not lost either.
    const std::vector<KeptBackup> kept = Backups().ListKept();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].size, static_cast<std::int64_t>(testing::PngBytes().size()));
}

TEST_F(UsersFilesTest, OneFileIsRegisteredOnceWhateverSpellingReachesIt) {
    fs::create_directories(pics_ + "/p");
    const std::string a = Picture("p/a.png", testing::PngBytes());
    Picture("p/b.png", testing::PngBytes('b'));
    fs::create_directory_symlink(pics_ + "/p", pics_ + "/linked");
    fs::create_symlink(a, pics_ + "/shortcut.png");

    TaskManager m(settings_, 1);
    std::vector<ImagePtr> first = m.Include(
        {pics_ + "/p/./a.png", a, pics_ + "/linked/a.png", pics_ + "/shortcut.png", pics_ + "/p"});
    std::vector<std::string> paths;
    for (const auto& image : first) paths.push_back(image->path);
    // The first spelling in byte order stands.
    EXPECT_EQ(paths, (std::vector<std::string>{pics_ + "/linked/a.png", pics_ + "/p/b.png"}));

    // Compressed in place, the file at the path is a new one; it is still the same picture.
    m.Compress({}, Opt(""));
    for (auto end = std::chrono::steady_clock::now() + 60s;
         !(first[0]->IsCompressed() && first[1]->IsCompressed()) &&
         std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(first[0]->IsCompressed());
    EXPECT_TRUE(
        m.Include({a, pics_ + "/p/./a.png", pics_ + "/p", pics_ + "/p/../p/b.png"}).empty());
    EXPECT_EQ(m.Images().size(), 2u);

    // Once removed, the file may be registered again under any spelling.
    m.Remove({first[0]->id});
    EXPECT_EQ(ReadFile(a), testing::PngBytes());
    std::vector<ImagePtr> again = m.Include({pics_ + "/p/./a.png"});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->path, pics_ + "/p/./a.png");
}

TEST_F(UsersFilesTest, AConvertedImageIsTakenOverByALaterRunAndRestored) {
    const std::string path = Picture("a.png", testing::PngBytes());
    {
        ImagePtr image = Image(path, Opt("", "webp_lossy"));
        ASSERT_FALSE(image->Compress());
    }
    ASSERT_FALSE(fs::exists(path));
    const std::string result = ReadFile(path + ".webp");

    TaskManager later(settings_, 1);
    std::vector<ImagePtr> found = later.Include({pics_});
    ASSERT_EQ(found.size(), 1u);
    ImagePtr image = found[0];
    EXPECT_EQ(image->path, path);
    EXPECT_TRUE(image->IsCompressed());
    EXPECT_EQ(image->originalSize, 206);
    EXPECT_EQ(image->CompressedSize(), static_cast<std::int64_t>(result.size()));
    EXPECT_EQ(image->CompressedImagePath(), path + ".webp");
    EXPECT_EQ(ReadFile(image->OriginalImagePath()), testing::PngBytes());

    later.Restore({image->id});
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(ReadFile(path), testing::PngBytes());
    EXPECT_FALSE(fs::exists(path + ".webp"));
    EXPECT_FALSE(fs::exists(BackupFile(path)));
}

}  // namespace
}  // namespace vorlin::task
