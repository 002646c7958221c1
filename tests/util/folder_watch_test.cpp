// The folder_watch seam on the system's own interface (inotify here, ReadDirectoryChangesW under
// Wine): files closed, moved in and written into folders made later are reported under their
// root; a root removed ends its watch; a root inside or around another is refused.
#include "vorlin/util/platform/folder_watch.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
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

#ifdef _WIN32
// Wine (the Windows tests' system here) reports no changes in sub-folders a watched folder had
// when its watch began, and keeps a folder removed while it is open until its last handle goes,
// so a removal under it never shows; Windows does both.
bool UnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
#else
bool UnderWine() {
    return false;
}
#endif

std::string Text(const fs::path& p) {
    return platform::PathText(p.lexically_normal());
}

// Changes until one satisfies `want` (true) or 30 s pass (false); every change seen is kept, and
// one seen already counts.
bool WaitFor(FolderWatch& watch, std::vector<FolderChange>& seen,
             const std::function<bool(const FolderChange&)>& want) {
    for (const auto end = std::chrono::steady_clock::now() + 30s;;) {
        if (std::any_of(seen.begin(), seen.end(), want)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        for (FolderChange& c : watch.Wait(200ms)) seen.push_back(std::move(c));
    }
}

// The changes as a failure shows them.
std::string Describe(const std::vector<FolderChange>& seen) {
    std::string out;
    for (const FolderChange& c : seen)
        out += std::to_string(static_cast<int>(c.kind)) + " " + c.root + " " + c.path + " " +
               c.error + "\n";
    return out;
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
        {"inner/b.png", [](const fs::path& p) { testing::WriteFile(p, "in a folder there"); }},
    };
    std::vector<FolderChange> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (UnderWine() && std::string(c.name) == "inner/b.png") continue;
        const fs::path path = dir.path() / c.name;
        c.bring(path);
        ASSERT_TRUE(WaitFor(*watch, seen, WrittenAt(Text(path)))) << Text(path) << "\n"
                                                                  << Describe(seen);
        for (const FolderChange& change : seen) EXPECT_EQ(change.root, root);
    }
}

TEST(FolderWatch, ARemovedOrRenamedRootEndsItsWatchARemovedWatchReportsNothing) {
    testing::TempDir parent;
    const fs::path gone = parent.path() / "gone", renamed = parent.path() / "renamed",
                   stopped = parent.path() / "stopped", kept = parent.path() / "kept";
    for (const fs::path& p : {gone, renamed, stopped, kept}) fs::create_directories(p);
    auto [watch, err] = FolderWatch::Open();
    ASSERT_FALSE(err) << err.Text();
    for (const fs::path& p : {gone, renamed, stopped, kept}) ASSERT_FALSE(watch->Add(Text(p)));

    watch->Remove(Text(stopped));
    testing::WriteFile(stopped / "a.png", "not watched any more");
    std::vector<fs::path> ended = {renamed};
    fs::rename(renamed, parent.path() / "elsewhere");
    if (!UnderWine()) {
        fs::remove_all(gone);
        ended.push_back(gone);
    }
    std::vector<FolderChange> seen;
    for (const fs::path& root : ended) {
        ASSERT_TRUE(WaitFor(*watch, seen,
                            [&](const FolderChange& c) {
                                return c.kind == FolderChange::Kind::Ended && c.root == Text(root);
                            }))
            << Text(root) << "\n"
            << Describe(seen);
        for (const FolderChange& c : seen) {
            if (c.kind == FolderChange::Kind::Ended) {
                EXPECT_EQ(c.error, "the watched folder was removed or renamed");
            }
        }
    }
    // The others go on; the stopped one said nothing, before or since.
    testing::WriteFile(kept / "b.png", "still watched");
    ASSERT_TRUE(WaitFor(*watch, seen, WrittenAt(Text(kept / "b.png")))) << Describe(seen);
    for (const FolderChange& c : seen) EXPECT_NE(c.root, Text(stopped)) << c.path;
    // A folder whose watch ended may be watched again.
    fs::create_directories(renamed);
    EXPECT_FALSE(watch->Add(Text(renamed)));
}

}  // namespace
}  // namespace vorlin
