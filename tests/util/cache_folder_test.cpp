// The cache folder's seams: the default folder, making it, and the lock of its owner.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "vorlin/util/platform/cache_lock.hpp"
#include "vorlin/util/platform/user_cache.hpp"

extern char** environ;

namespace vorlin::platform {
namespace {

using vorlin::testing::ReadFile;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;

TEST(XdgCacheFolder, AbsoluteXdgElseHome) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string folder;
    } cases[] = {
        {"/x/cache", "/home/u", "/x/cache/vorlin"},
        {"/x/cache/", "/home/u", "/x/cache/vorlin"},
        {"relative", "/home/u", "/home/u/.cache/vorlin"},  // the XDG rule ignores a relative one
        {"", "/home/u/", "/home/u/.cache/vorlin"},
        {nullptr, "/home/u", "/home/u/.cache/vorlin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + c.home);
        EXPECT_EQ(XdgCacheFolder(c.xdg, c.home), c.folder);
    }
    // No HOME: the password database's home, never a relative folder.
    const std::string fallback = XdgCacheFolder(nullptr, "");
    EXPECT_TRUE(fallback.starts_with("/") && fallback.ends_with("/.cache/vorlin")) << fallback;
}

TEST(MakeCacheFolder, CreatesAPrivateFolderAndLeavesAnExistingOneAsItIs) {
    TempDir dir;
    const std::string made = dir.Sub("a/b/vorlin");
    ASSERT_FALSE(MakeCacheFolder(made)) << made;
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);

    const std::string shared = dir.Sub("shared");
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_FALSE(MakeCacheFolder(shared));
    EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    WriteFile(dir.Sub("file"), "x");
    Error err = MakeCacheFolder(dir.Sub("file"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "the cache folder " + dir.Sub("file") + " is not a folder");
}

TEST(CacheLock, OneOwnerAtATimeAndTheOwnerIsKnown) {
    TempDir dir;
    const std::string cache = dir.path().string();
    Result<CacheLockState> none = ProbeCacheLock(cache);
    ASSERT_FALSE(none.err) << none.err.Text();
    EXPECT_FALSE(none.value.held);  // no lock file yet

    {
        Result<CacheLock> first = LockCacheFolder(cache);
        ASSERT_FALSE(first.err) << first.err.Text();
        EXPECT_TRUE(first.value.held());
        EXPECT_EQ(ReadFile(dir.Sub(kCacheLockName)), std::to_string(::getpid()) + "\n");

        // Another open of the file is another owner, even in this process.
        Result<CacheLock> second = LockCacheFolder(cache);
        ASSERT_TRUE(second.err);
        EXPECT_FALSE(second.value.held());
        EXPECT_EQ(second.err.Text(), "the cache folder " + cache +
                                         " is in use by another vorlin-server (pid " +
                                         std::to_string(::getpid()) +
                                         "): one server per cache folder. Stop that one, or "
                                         "give this one another folder with -cacheDir.");
        Result<CacheLockState> held = ProbeCacheLock(cache);
        ASSERT_FALSE(held.err);
        EXPECT_TRUE(held.value.held);
        EXPECT_EQ(held.value.ownerPid, ::getpid());

        // Moved, it is still held once.
        CacheLock moved = std::move(first.value);
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(first.value.held());
        EXPECT_TRUE(ProbeCacheLock(cache).value.held);
    }
    // Released with its owner; the file stays, with an ID that no longer counts.
    EXPECT_TRUE(fs::exists(dir.Sub(kCacheLockName)));
    Result<CacheLockState> free = ProbeCacheLock(cache);
    ASSERT_FALSE(free.err);
    EXPECT_FALSE(free.value.held);
    EXPECT_EQ(free.value.ownerPid, 0);
    Result<CacheLock> again = LockCacheFolder(cache);
    EXPECT_FALSE(again.err) << again.err.Text();
}

TEST(CacheLock, AProgramStartedByTheOwnerDoesNotKeepIt) {
    TempDir dir;
    const std::string cache = dir.path().string();
    pid_t child = -1;
    {
        Result<CacheLock> lock = LockCacheFolder(cache);
        ASSERT_FALSE(lock.err) << lock.err.Text();
        // A tool of the server: if it inherited the lock's descriptor it would hold the lock for
        // as long as it runs, after the server is gone.
        const char* argv[] = {"/bin/sleep", "30", nullptr};
        ASSERT_EQ(
            ::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    Result<CacheLockState> state = ProbeCacheLock(cache);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(state.err);
    EXPECT_FALSE(state.value.held);
}

TEST(CacheLock, ALinkOrAPipeUnderItsNameIsRefused) {
    TempDir dir, elsewhere;
    WriteFile(elsewhere.Sub("target"), "keep");
    fs::create_directories(dir.Sub("link"));
    fs::create_symlink(elsewhere.Sub("target"), dir.Sub(std::string("link/") + kCacheLockName));
    fs::create_directories(dir.Sub("pipe"));
    ASSERT_EQ(::mkfifo(dir.Sub(std::string("pipe/") + kCacheLockName).c_str(), 0600), 0);
    for (const char* sub : {"link", "pipe"}) {
        SCOPED_TRACE(sub);
        Result<CacheLock> lock = LockCacheFolder(dir.Sub(sub));
        ASSERT_TRUE(lock.err);  // and it returns: the pipe is not waited on
        EXPECT_TRUE(lock.err.Text().starts_with("cannot lock the cache folder: "))
            << lock.err.Text();
        EXPECT_TRUE(ProbeCacheLock(dir.Sub(sub)).err);
    }
    EXPECT_EQ(ReadFile(elsewhere.Sub("target")), "keep");
}

}  // namespace
}  // namespace vorlin::platform
