/*
 * Runs file replacement, copying, temporary-file naming and clean-up, and byte comparison against
 * real files in throwaway folders. The write and copy tests act once and then read the destination
 * and the sorted list of names in its folder, so a temporary left behind shows up as an extra
 * entry. Temporaries carry their writer's process ID in the name, and two tests fork a child that
 * exits at once to get an ID whose process has ended. Cases that need links, named pipes or fork
 * are compiled only outside Windows.
 */
#include "vorlin/util/atomic_file.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/platform/file_status.hpp"
#include "vorlin/util/platform/process.hpp"

namespace vorlin::util {
namespace {

using platform::FsPath;
using platform::PathText;
using vorlin::testing::ReadFile;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;

// Directory iteration has no set order, so the names are sorted before they are compared with a
// literal list or an earlier listing. Names that begin with a dot are included, which is what
// makes a leftover ".vorlin-tmp-" file visible.
std::vector<std::string> Names(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(PathText(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
TEST(WritePrivateFileAtomic, OwnerOnlyWhateverTheUmaskAndNeverThroughALink) {
    TempDir dir, elsewhere;
    WriteFile(elsewhere.Sub("target"), "theirs");
    fs::create_symlink(elsewhere.Sub("target"), dir.Sub("owner.json"));
    // With a umask of 0 nothing is masked off, so the owner-only mode checked below has to come
    // from the function itself. The umask belongs to the whole process and is put back before the
    // first assertion that can leave the test.
    const mode_t old = ::umask(0);
    Error err = WritePrivateFileAtomic(dir.Sub("owner.json"), "secret", true);
    ::umask(old);
    ASSERT_FALSE(err) << err.Text();
    // is_symlink looks at the name itself, while the read and the status below follow links. This
    // check shows that those two speak of a new file and not of the link's target.
    EXPECT_FALSE(fs::is_symlink(dir.Sub("owner.json")));
    EXPECT_EQ(ReadFile(dir.Sub("owner.json")), "secret");
    EXPECT_EQ(fs::status(dir.Sub("owner.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(elsewhere.Sub("target")), "theirs");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"owner.json"});  // no temporary left
}
#endif

TEST(CopyFileAtomic, CarriesBytesPermissionsAndModificationTime) {
    TempDir dir;
    const std::string src = dir.Sub("src.png");
    const std::string dst = dir.Sub("dst.png");
    WriteFile(src, "original bytes");
    // 35 bytes against the source's 14: an overwrite in place without truncation would leave 21
    // old bytes at the end.
    WriteFile(dst, "a longer file that was there before");
#ifdef _WIN32
    const unsigned mode = 0666;     // Windows keeps a read-only flag only
    const long nanoseconds = 4200;  // in steps of 100 ns
#else
    const unsigned mode = 0640;
    ASSERT_EQ(::chmod(src.c_str(), mode), 0);
    const long nanoseconds = 42;
#endif
    // Access time comes first, then modification time. This follows the writes because writing
    // would set the modification time anew, and the nonzero nanoseconds catch a copy that carries
    // whole seconds only.
    ASSERT_FALSE(platform::SetTimes(src, {{1000000000, 7}, {1000000000, nanoseconds}}));

    const Error copied = CopyFileAtomic(src, dst, {});
    ASSERT_FALSE(copied) << copied.Text();
    EXPECT_EQ(ReadFile(dst), "original bytes");
    auto [st, err] = platform::StatusOf(dst);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(st.mode, mode);
    EXPECT_EQ(st.times.modified.tv_sec, 1000000000);
    EXPECT_EQ(st.times.modified.tv_nsec, nanoseconds);
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"dst.png", "src.png"}));
}

// Every refusal leaves the destination as it was and no temporary file behind.
TEST(CopyFileAtomic, RefusalsChangeNothing) {
    enum class Source { Plain, Link, Missing, Pipe, LinkToDevice };
    struct Case {
        const char* what;
        Source source;
        CopyOptions options;
        ErrorKind want;
    };
    const Case cases[] = {
        {"an existing destination, no replacing",
         Source::Plain,
         {.noReplace = true},
         ErrorKind::kExists},
#ifndef _WIN32  // making links on Windows takes a privilege; no named pipes in folders there
        {"a source that is a link, not followed",
         Source::Link,
         {.srcNoFollow = true},
         ErrorKind::kInvalid},
        {"a named pipe without a writer, not waited on", Source::Pipe, {}, ErrorKind::kUnsupported},
        {"a link to a device", Source::LinkToDevice, {}, ErrorKind::kUnsupported},
#endif
        {"a missing source", Source::Missing, {}, ErrorKind::kNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = dir.Sub("src");
        const std::string dst = dir.Sub("dst");
        // The destination exists in each case, so a refusal that came after truncating or
        // replacing it would show.
        WriteFile(dst, "kept");
        switch (c.source) {
            case Source::Plain:
                WriteFile(src, "new");
                break;
            case Source::Link:
                WriteFile(dir.Sub("target"), "target");
                fs::create_symlink(dir.Sub("target"), src);
                break;
            case Source::Missing:
                break;
#ifndef _WIN32
            case Source::Pipe:
                ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
                break;
            case Source::LinkToDevice:
                fs::create_symlink("/dev/zero", src);
                break;
#else
            // Pipe and LinkToDevice have no label of their own on Windows, though the enum still
            // names them.
            default:
                break;
#endif
        }
        // Taken after the setup because the expected names differ by case: "dst" alone for the
        // missing source, but "dst", "src" and "target" for the link.
        const auto before = Names(dir);
        const Error err = CopyFileAtomic(src, dst, c.options);
        ASSERT_TRUE(err);
        EXPECT_EQ(KindName(err.Kind()), KindName(c.want)) << err.Text();
        EXPECT_EQ(ReadFile(dst), "kept");
        EXPECT_EQ(Names(dir), before);
        // Reading a pipe without a writer can block, and /dev/zero never ends, so hashing has to
        // fail and comparing has to answer false without reading to an end.
        if (c.source == Source::Pipe || c.source == Source::LinkToDevice) {
            EXPECT_TRUE(Sha256OfFile(src).err);
            EXPECT_EQ(SameContent(dst, src).value, false);
        }
    }
}

TEST(TempFiles, AreNamedBesideTheirTargetAndKnownByName) {
    TempDir dir;
    auto [temp, err] = CreateTempBeside(dir.Sub("photo.jpeg"));
    ASSERT_FALSE(err) << err.Text();
    const std::string name = PathText(FsPath(temp.path()).filename());
    EXPECT_EQ(FsPath(temp.path()).parent_path(), dir.path());
    // A result of 0 means the name starts with this prefix. The dash after the process ID closes
    // the number, so ID 12 is not mistaken for the start of 123.
    EXPECT_EQ(name.rfind(".vorlin-tmp-" + std::to_string(platform::ProcessId()) + "-", 0), 0u)
        << name;
    EXPECT_EQ(fs::path(name).extension(), ".jpeg");
    EXPECT_TRUE(IsTempName(temp.path()));
    EXPECT_FALSE(IsStaleTemp(temp.path()));  // this process is alive
    // Copied first, so the check after Remove does not depend on what the object still holds.
    const std::string kept = temp.path();
    temp.Remove();
    EXPECT_FALSE(fs::exists(FsPath(kept)));
}

#ifndef _WIN32  // on Windows: ProcessIsGone in the platform tests
TEST(TempFiles, LeftoversOfEndedProcessesAreStale) {
    // The child leaves through _exit, which runs no exit handlers and flushes no buffers inherited
    // from the test program. Until waitpid collects it the child is a zombie whose ID still
    // exists, so the wait must come before a name is judged.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    // The test creates none of these files: the verdict comes from the name and the process ID.
    // The "x" is no number, the fourth name lacks the leading dot, and in the last one the prefix
    // belongs to a folder while the file is just "a.png".
    const std::pair<std::string, bool> names[] = {
        {"/d/.vorlin-tmp-" + std::to_string(ended) + "-3-0000abcd.png", true},
        {"/d/.vorlin-tmp-1-3-0000abcd.png", false},  // init is alive
        {"/d/.vorlin-tmp-x-3.png", false},
        {"/d/vorlin-tmp-" + std::to_string(ended) + "-3.png", false},
        {"/d/.vorlin-tmp-/a.png", false},
    };
    for (const auto& [path, stale] : names) EXPECT_EQ(IsStaleTemp(path), stale) << path;
    EXPECT_TRUE(IsTempName("/d/.vorlin-tmp-1-3-0000abcd.png"));
    EXPECT_FALSE(IsTempName("/d/.vorlin-tmp-/a.png"));
}
#endif

#ifndef _WIN32  // an ended process's ID from fork
// A killed run's temporaries go; a live writer's, other files and folders so named stay.
TEST(TempFiles, RemoveStaleTempsTakesOnlyEndedWritersLeftovers) {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    TempDir dir;
    const std::string stale = ".vorlin-tmp-" + std::to_string(ended) + "-1-0000abcd";
    const std::string live = ".vorlin-tmp-" + std::to_string(::getpid()) + "-1-0000abcd.png";
    WriteFile(dir.Sub(stale + ".png"), "x");
    WriteFile(dir.Sub(stale + ".json"), "x");
    WriteFile(dir.Sub(live), "x");
    WriteFile(dir.Sub("backup-file"), "x");
    fs::create_directories(dir.Sub(stale + "-folder"));
    // Two, for the .png and the .json. The folder carries the same ended ID but is not a file, so
    // it is neither removed nor counted.
    EXPECT_EQ(RemoveStaleTemps(dir.path().string()), 2u);
    std::vector<std::string> kept = {live, "backup-file", stale + "-folder"};
    // The live and the stale name sort by their process IDs as text, and those change from run to
    // run, so the order cannot be written down in advance.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(dir), kept);
    EXPECT_EQ(RemoveStaleTemps(dir.Sub("missing")), 0u);
}
#endif

TEST(SameContent, ComparesEveryByte) {
    TempDir dir;
    // The byte that matters is the last of 100001. The second case has the same size and differs
    // only there, the third is a prefix one byte shorter, and the fourth is empty.
    WriteFile(dir.Sub("a"), std::string(100000, 'a') + "x");
    const std::pair<std::string, bool> cases[] = {
        {std::string(100000, 'a') + "x", true},
        {std::string(100000, 'a') + "y", false},
        {std::string(100000, 'a'), false},
        {"", false},
    };
    for (const auto& [bytes, same] : cases) {
        WriteFile(dir.Sub("b"), bytes);
        auto r = SameContent(dir.Sub("a"), dir.Sub("b"));
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(r.value, same) << bytes.size();
    }
    // A file that cannot be read is an error, distinct from a plain "not the same".
    EXPECT_TRUE(SameContent(dir.Sub("a"), dir.Sub("missing")).err);
}

}  // namespace
}  // namespace vorlin::util
