// The folder_watch seam on the system's own interface (inotify here, ReadDirectoryChangesW under
// Wine): files closed, moved in and written into folders made later are reported under their
// root; a root removed ends its watch; a root inside or around another is refused.
#include "vorlin/util/platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vorlin/util/platform/files.hpp"

namespace vorlin {
namespace {

namespace fs = std::filesystem;
using platform::FolderChange;
using platform::FolderWatch;
using namespace std::chrono_literals;

std::string Text(const fs::path& p) {
    return platform::PathText(p.lexically_normal());
}

// Changes until one satisfies `want` (true) or 30 s pass (false); every change seen is kept.
bool WaitFor(FolderWatch& watch, std::vector<FolderChange>& seen,
             const std::function<bool(const FolderChange&)>& want) {
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end;) {
        for (FolderChange& c : watch.Wait(200ms)) {
            seen.push_back(c);
            if (want(seen.back())) return true;
        }
    }
    return false;
}

std::function<bool(const FolderChange&)> WrittenAt(const std::string& path) {
    return [path](const FolderChange& c) {
        return c.kind == FolderChange::Kind::Written && c.path == path;
    };
}

TEST(FolderWatch, FilesClosedMovedInAndInFoldersMadeLater) {
    testing::TempDir dir, elsewhere;
    const std::string root = Text(dir.path());
    fs::create_directories(dir.path() / "inner");
    auto [watch, err] = FolderWatch::Open();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(watch->Add(root));
    EXPECT_TRUE(watch->Add(root).Is(ErrorKind::kConflict));
    EXPECT_TRUE(watch->Add(Text(dir.path() / "inner")).Is(ErrorKind::kConflict));

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> bring;
    };
    const Case cases[] = {
        {"a.png", [](const fs::path& p) { testing::WriteFile(p, "written"); }},
        {"inner/b.png", [](const fs::path& p) { testing::WriteFile(p, "in a folder there"); }},
        {"c.png",
         [&](const fs::path& p) {
             testing::WriteFile(elsewhere.path() / "c.png", "moved in");
             fs::rename(elsewhere.path() / "c.png", p);
         }},
        {"later/deeper/d.png",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             testing::WriteFile(p, "in folders made later");
         }},
        {"moved/e.png",
         [&](const fs::path& p) {
             // A whole folder moved in: its file came with it.
             testing::WriteFile(elsewhere.path() / "moved" / "e.png", "came with its folder");
             fs::rename(elsewhere.path() / "moved", p.parent_path());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        c.bring(path);
        std::vector<FolderChange> seen;
        ASSERT_TRUE(WaitFor(*watch, seen, WrittenAt(Text(path))));
        EXPECT_EQ(seen.back().root, root);
    }
}

TEST(FolderWatch, ARemovedRootEndsItsWatchARemovedWatchReportsNothing) {
    testing::TempDir parent;
    const fs::path gone = parent.path() / "gone", stopped = parent.path() / "stopped",
                   kept = parent.path() / "kept";
    for (const fs::path& p : {gone, stopped, kept}) fs::create_directories(p);
    auto [watch, err] = FolderWatch::Open();
    ASSERT_FALSE(err) << err.Text();
    for (const fs::path& p : {gone, stopped, kept}) ASSERT_FALSE(watch->Add(Text(p)));

    watch->Remove(Text(stopped));
    testing::WriteFile(stopped / "a.png", "not watched any more");
    fs::remove_all(gone);
    std::vector<FolderChange> seen;
    ASSERT_TRUE(WaitFor(*watch, seen, [&](const FolderChange& c) {
        return c.kind == FolderChange::Kind::Ended && c.root == Text(gone);
    }));
    EXPECT_EQ(seen.back().error, "the watched folder was removed or renamed");
    // The others go on; the stopped one said nothing, before or since.
    testing::WriteFile(kept / "b.png", "still watched");
    ASSERT_TRUE(WaitFor(*watch, seen, WrittenAt(Text(kept / "b.png"))));
    for (const FolderChange& c : seen) EXPECT_NE(c.root, Text(stopped)) << c.path;
    // A folder removed is free to be watched again once it is back.
    fs::create_directories(gone);
    EXPECT_FALSE(watch->Add(Text(gone)));
}

}  // namespace
}  // namespace vorlin
