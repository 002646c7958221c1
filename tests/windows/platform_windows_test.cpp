// The Windows side of the platform seams, run under Wine: the process runner against a real
// Windows child, file identity and renames, the cache folder's default and lock.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "support/temp_dir.hpp"
#include "vorlin/util/platform/cache_lock.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/environment.hpp"
#include "vorlin/util/platform/file_identity.hpp"
#include "vorlin/util/platform/files.hpp"
#include "vorlin/util/platform/long_lived_child.hpp"
#include "vorlin/util/platform/process.hpp"
#include "vorlin/util/platform/user_cache.hpp"
#include "vorlin/util/platform/win32.hpp"

namespace vorlin {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// fake_tool.exe is built beside this test.
std::string FakeTool() {
    // GetModuleFileNameW returns the length without the terminator, so {self, n} covers exactly
    // the path. The cut keeps the last backslash: "C:\b\bin\test.exe" becomes "C:\b\bin\" and then
    // "C:\b\bin\fake_tool.exe".
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string path = platform::win32::Narrow({self, n});
    return path.substr(0, path.find_last_of('\\') + 1) + "fake_tool.exe";
}

// A TempDir's path in Windows spelling, as text.
std::string Win(const fs::path& p) {
    // native() is a wide string on Windows, so accented letters reach Narrow without a trip
    // through the ANSI code page.
    return platform::win32::Narrow(p.native());
}

// A Windows process receives one command line, not a list, so the runner has to quote each
// argument in such a way that CommandLineToArgvW in fake_tool splits it back into the same pieces.
TEST(RunAndCapture, EveryArgumentArrivesAsOneUnchanged) {
    // Each entry upsets a different quoting shortcut. An unquoted "" would vanish, and a blank or
    // tab would split the argument. Backslashes are literal except in front of a quote, so one at
    // the end, as in "trailing\", would escape the closing quote unless it is doubled.
    const std::vector<std::string> args = {
        "echo",
        "plain",
        "two words",
        "",
        "quote\"in",
        "trailing\\",
        "a\\\\b\\\"c",
        "tab\there",
        "-o",
        "C:\\x y\\z.png",
        "\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac",
        "\\\\host\\share\\",
    };
    auto [child, err] = platform::RunAndCapture(FakeTool(), args, "");
    ASSERT_FALSE(err) << err.Text();
    std::string want;
    // Starts at 1 because args[0] is the mode, which fake_tool does not echo. The empty argument
    // must show up as "[]".
    for (size_t i = 1; i < args.size(); ++i) want += "[" + args[i] + "]\n";
    EXPECT_EQ(child.out, want);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.status.code, 0);
    EXPECT_FALSE(child.status.signaled);
}

// A nonzero exit is a result and not an error: err stays unset and the code is found in
// status.code, with both outputs still captured.
TEST(RunAndCapture, ReportsExitCodesAndBothOutputs) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    // With no arguments fake_tool sees an empty mode, falls through to its last lines and returns
    // 2. The "\n" case checks that a lone line feed survives both as an argument and as output,
    // without becoming "\r\n".
    const Case cases[] = {
        {{"exit", "99"}, 99, "out", "err"},       {{"exit", "0"}, 0, "out", "err"},
        {{"exit", "1"}, 1, "out", "err"},         {{"stderr", "\n"}, 0, "", "\n"},
        {{}, 2, "", "fake_tool: unknown mode\n"},
    };
    for (const Case& c : cases) {
        auto [child, err] = platform::RunAndCapture(FakeTool(), c.args, "");
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(child.status.code, c.code);
        EXPECT_EQ(child.out, c.out);
        EXPECT_EQ(child.err, c.err);
    }
}

TEST(RunAndCapture, DrainsBothOutputsAtOnce) {
    // Far more than a pipe holds: a runner reading one output after the other would deadlock.
    auto [child, err] = platform::RunAndCapture(FakeTool(), {"big", "3000000"}, "");
    ASSERT_FALSE(err) << err.Text();
    // fake_tool fills standard error from a second thread while its main thread fills standard
    // output, so both pipes are full together. The exact sizes show that nothing was cut off at
    // the end.
    EXPECT_EQ(child.out.size(), 3000000u);
    EXPECT_EQ(child.err.size(), 3000000u);
}

TEST(RunAndCapture, RunsInTheGivenFolder) {
    TempDir dir;
    // The folder name holds a blank and accented letters, to try the working folder with more than
    // plain ASCII. It is widened first, so the path is built from wide characters.
    const fs::path work = dir.path() / fs::path(platform::win32::Widen("work \xc3\xa9t\xc3\xa9"));
    fs::create_directories(work);
    const std::string folder = Win(work);
    auto [child, err] = platform::RunAndCapture(FakeTool(), {"cwd"}, folder);
    ASSERT_FALSE(err) << err.Text();
    // Compared as folders on disk and not as text, since the child reports its working folder in
    // whatever spelling the system gives it.
    EXPECT_TRUE(platform::SameOnDisk(child.out, folder)) << child.out << " vs " << folder;
}

TEST(RunAndCapture, MissingExecutableIsAnErrorNamingIt) {
    TempDir dir;
    const std::string missing = Win(dir.path() / "nothing.exe");
    auto [child, err] = platform::RunAndCapture(missing, {}, "");
    ASSERT_TRUE(err);
    // A child that could not be started has no exit status to report, so the failure has to come
    // through err, with the path in front of the reason.
    EXPECT_NE(err.Text().find(missing + ": "), std::string::npos) << err.Text();
}

TEST(RunAndCapture, ConcurrentCallsEachGetTheirOwnChild) {
    // Sized before the threads start and never resized, so each thread can write its own slot
    // without a lock.
    std::vector<std::string> outs(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outs.size(); ++i) {
        threads.emplace_back([&, i] {
            auto [child, err] =
                platform::RunAndCapture(FakeTool(), {"echo", std::to_string(i)}, "");
            // A failed call leaves its error text in the slot, so the comparison after the joins
            // shows the reason. All checks stay on the test's own thread.
            outs[i] = err ? err.Text() : child.out;
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], "[" + std::to_string(i) + "]\n");
}

TEST(FileIdentity, SameFileWhateverTheSpelling) {
    TempDir dir;
    const std::string folder = Win(dir.path());
    WriteFile(dir.path() / "a.txt", "a");
    WriteFile(dir.path() / "b.txt", "b");
    const std::string a = folder + "\\a.txt";
    // The spellings differ by a forward slash, a "." step and a trailing backslash; comparing the
    // strings would call each pair different.
    EXPECT_TRUE(platform::SameOnDisk(a, folder + "/a.txt"));
    EXPECT_TRUE(platform::SameOnDisk(a, folder + "\\.\\a.txt"));
    EXPECT_TRUE(platform::SameOnDisk(folder, folder + "\\"));
    EXPECT_FALSE(platform::SameOnDisk(a, folder + "\\b.txt"));
    // A path that does not exist is the same as nothing, so the answer is plain false.
    EXPECT_FALSE(platform::SameOnDisk(a, folder + "\\missing.txt"));
}

TEST(DurableRename, ReplacesOrRefusesAsAsked) {
    TempDir dir;
    const std::string folder = Win(dir.path());
    WriteFile(dir.path() / "new", "new");
    WriteFile(dir.path() / "old", "old");
    // A refused rename must leave both files as they were: the target keeps "old" and the source
    // is still there under its own name.
    const Error refused = platform::RenameNoReplace(folder + "\\new", folder + "\\old");
    EXPECT_TRUE(refused.Is(ErrorKind::kExists)) << refused.Text();
    EXPECT_EQ(ReadFile(dir.path() / "old"), "old");
    EXPECT_EQ(ReadFile(dir.path() / "new"), "new");

    // An Error tests true when it holds a failure, so ASSERT_FALSE means the rename worked. The
    // steps below build on it: from here "old" holds the text "new".
    ASSERT_FALSE(platform::RenameReplacing(folder + "\\new", folder + "\\old"));
    EXPECT_EQ(ReadFile(dir.path() / "old"), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
    EXPECT_FALSE(platform::SyncFolderOf(folder + "\\old"));

    // The target name is unused this time, so the variant that refuses to replace must go through.
    ASSERT_FALSE(platform::RenameNoReplace(folder + "\\old", folder + "\\fresh"));
    EXPECT_EQ(ReadFile(dir.path() / "fresh"), "new");
}

}  // namespace
}  // namespace vorlin

namespace vorlin {
namespace {

// Leftover temporaries are told stale by whether their writer's process still exists.
TEST(ProcessIsGone, OnlyForProcessesThatEnded) {
    // CreateProcessW may write into its command line, so it needs a mutable buffer and not a
    // literal. The program's path is quoted because it may hold blanks.
    std::wstring command = platform::win32::Widen("\"" + FakeTool() + "\" exit 0");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Started suspended so that the first check surely meets a live process; "exit 0" could
    // otherwise be over before the check ran.
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &si, &pi));
    const long pid = static_cast<long>(pi.dwProcessId);
    EXPECT_FALSE(platform::ProcessIsGone(pid)) << "started, not yet ended";
    ResumeThread(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    // Both handles are closed before asking again, because Windows keeps an ended process's
    // object, and with it the ID, for as long as a handle to it is open.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(platform::ProcessIsGone(pid));
    // The test's own process is running, and 0 must not be taken for an ended process either.
    EXPECT_FALSE(platform::ProcessIsGone(platform::ProcessId()));
    EXPECT_FALSE(platform::ProcessIsGone(0));
}

// The server the command line starts: its lines as they come, in order, and its end.
TEST(LongLivedChild, LinesCatchUpAndStop) {
    TempDir dir;
    const std::string marker = Win(dir.path() / "marker");
    // The mutex lets the callback run on another thread than the test's. Both variables are
    // declared before the child and so outlive it, since the callback refers to them.
    std::mutex mu;
    std::vector<std::string> lines;
    auto child = platform::LongLivedChild::Start(
        {FakeTool(), {"linger", marker}, {"ONLY=given", "SystemRoot=C:\\windows"}},
        [&](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        });
    ASSERT_FALSE(child.err) << child.err.Text();
    // Generous, against a hang only.
    for (int i = 0; i < 6000 && !fs::exists(dir.path() / "marker"); ++i) Sleep(10);
    ASSERT_TRUE(fs::exists(dir.path() / "marker"));
    // fake_tool creates the marker only after writing "one" and "two", so once the file exists
    // both lines are on their way and CatchUp has to deliver them.
    child.value->CatchUp();
    {
        std::lock_guard lock(mu);
        // "given" may or may not have come yet: it was written after the marker.
        ASSERT_GE(lines.size(), 2u);
        // The child wrote "one\r\n" and "two\n": either line ending is stripped, and lines from
        // standard output and standard error reach the same callback.
        EXPECT_EQ(lines[0], "one");
        EXPECT_EQ(lines[1], "two");
    }
    EXPECT_FALSE(child.value->Exited()) << "it runs until it is ended";
    const long pid = child.value->Pid();
    child.value->AskToStop();  // returns at once; Stop ends it whether or not it listened
    // fake_tool sleeps forever at this point, so it cannot finish by itself. The status returned
    // here must be the one Exited() gives afterwards.
    const int status = child.value->Stop(std::chrono::milliseconds(100));
    EXPECT_EQ(child.value->Exited(), status);
    EXPECT_TRUE(platform::ProcessIsGone(pid));
    child.value->CatchUp();
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "given"}));

    auto missing = platform::LongLivedChild::Start({Win(dir.path() / "nothing.exe"), {}, {}},
                                                   [](std::string_view) {});
    ASSERT_TRUE(missing.err);
    // rfind with position 0 can match only at the start, so the message must begin with the path.
    EXPECT_EQ(missing.err.Text().rfind(Win(dir.path() / "nothing.exe") + ": ", 0), 0u)
        << missing.err.Text();
}

TEST(CacheFolder, DefaultStaysTmpAndOneOwnerAtATime) {
    EXPECT_EQ(platform::DefaultCacheDir(), "/tmp");
    TempDir dir;
    const std::string cache = Win(dir.path());
    const std::string pid = std::to_string(GetCurrentProcessId());
    {
        // The lock lives as long as this result, so the closing brace of the block gives it up.
        Result<platform::CacheLock> first = platform::LockCacheFolder(cache);
        ASSERT_FALSE(first.err) << first.err.Text();
        // The ID stays readable beside the locked byte.
        EXPECT_EQ(ReadFile(dir.path() / platform::kCacheLockName), pid + "\r\n");
        // The second attempt comes from the same process and must still be refused, so the pid in
        // the message is the test's own.
        Result<platform::CacheLock> second = platform::LockCacheFolder(cache);
        ASSERT_TRUE(second.err);
        EXPECT_NE(second.err.Text().find("is in use by another vorlin-server (pid " + pid + ")"),
                  std::string::npos)
            << second.err.Text();
        Result<platform::CacheLockState> held = platform::ProbeCacheLock(cache);
        ASSERT_FALSE(held.err) << held.err.Text();
        EXPECT_TRUE(held.value.held);
        EXPECT_EQ(held.value.ownerPid, static_cast<long>(GetCurrentProcessId()));
    }
    // The first lock went with its block, so the probe must now find the folder free, and the next
    // line must be able to lock it again.
    Result<platform::CacheLockState> free = platform::ProbeCacheLock(cache);
    ASSERT_FALSE(free.err) << free.err.Text();
    EXPECT_FALSE(free.value.held);
    EXPECT_FALSE(platform::LockCacheFolder(cache).err);
}

// What the page's folder browser is built on: every entry with its kind, hidden ones marked, in
// the bytes' order; a file or a missing path refused by kind.
TEST(ListFolder, KindsHiddenOrderAndRefusals) {
    TempDir dir;
    WriteFile(dir.path() / "b.png", "x");
    WriteFile(dir.path() / "a.gif", "x");
    WriteFile(dir.path() / ".dot", "x");
    WriteFile(dir.path() / "secret.jpg", "x");
    // An entry counts as hidden for either of two reasons: this attribute, or a leading dot as in
    // ".dot", which has no attribute set.
    ASSERT_TRUE(SetFileAttributesW((dir.path() / "secret.jpg").c_str(), FILE_ATTRIBUTE_HIDDEN));
    fs::create_directory(dir.path() / "Zoo");
    using Kind = platform::FolderEntry::Kind;
    Result<std::vector<platform::FolderEntry>> listed = platform::ListFolder(Win(dir.path()));
    ASSERT_FALSE(listed.err) << listed.err.Text();
    std::vector<std::tuple<std::string, Kind, bool>> got;
    for (const platform::FolderEntry& e : listed.value) got.emplace_back(e.name, e.kind, e.hidden);
    // Byte order puts '.' (0x2E) before 'Z' (0x5A) and 'Z' before 'a' (0x61), so "Zoo" precedes
    // "a.gif"; an order that ignored case would put it last.
    const std::vector<std::tuple<std::string, Kind, bool>> want = {
        {".dot", Kind::File, true},       {"Zoo", Kind::Folder, false},
        {"a.gif", Kind::File, false},     {"b.png", Kind::File, false},
        {"secret.jpg", Kind::File, true},
    };
    EXPECT_EQ(got, want);

    Result<std::vector<platform::FolderEntry>> file =
        platform::ListFolder(Win(dir.path() / "a.gif"));
    ASSERT_TRUE(file.err);
    EXPECT_TRUE(file.err.Is(ErrorKind::kInvalid)) << file.err.Text();
    Result<std::vector<platform::FolderEntry>> missing =
        platform::ListFolder(Win(dir.path() / "none"));
    ASSERT_TRUE(missing.err);
    EXPECT_TRUE(missing.err.Is(ErrorKind::kNotFound)) << missing.err.Text();
}

TEST(HomeFolder, IsTheUsersProfile) {
    const std::string profile = platform::Getenv("USERPROFILE");
    // Without this, an unset variable and an empty home folder would agree and the test would
    // pass.
    ASSERT_FALSE(profile.empty());
    EXPECT_EQ(platform::HomeFolder(), profile);
}

}  // namespace
}  // namespace vorlin
