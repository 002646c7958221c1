// The file-identity and rename seams. Running a child is covered through img's Execute.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/file_identity.hpp"

namespace vorlin::platform {
namespace {

using vorlin::testing::ReadFile;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;

TEST(FileIdentity, SameObjectWhateverTheSpelling) {
    TempDir dir;
    WriteFile(dir.Sub("sub/a.png"), "a");
    WriteFile(dir.Sub("sub/b.png"), "a");  // equal bytes, another file
    fs::create_directory_symlink(dir.Sub("sub"), dir.Sub("link"));
    ASSERT_EQ(::link(dir.Sub("sub/a.png").c_str(), dir.Sub("hard.png").c_str()), 0);

    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {dir.Sub("sub"), dir.Sub("sub/"), true},
        {dir.Sub("sub"), dir.Sub("sub/./../sub"), true},
        {dir.Sub("sub"), dir.Sub("link"), true},
        {dir.Sub("sub/a.png"), dir.Sub("link/a.png"), true},
        {dir.Sub("sub/a.png"), dir.Sub("hard.png"), true},
        {dir.Sub("sub/a.png"), dir.Sub("sub/b.png"), false},
        {dir.Sub("sub"), dir.path().string(), false},
        {dir.Sub("sub/missing"), dir.Sub("sub/missing"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(SameOnDisk(c.a, c.b), c.same) << c.a << " vs " << c.b;

    const Result<FileIdentity> missing = IdentityOf(dir.Sub("sub/missing"));
    EXPECT_EQ(missing.err.Text(), "stat " + dir.Sub("sub/missing") + ": No such file or directory");
}

// A rename either happens whole or changes nothing; a refusal reports why in errnum.
TEST(Renames, ReplaceOrRefuseWhole) {
    struct Case {
        const char* what;
        bool noReplace;
        bool targetThere;
        bool sourceThere;
        int wantErrno;
    } cases[] = {
        {"replacing an existing file", false, true, true, 0},
        {"replacing into a free name", false, false, true, 0},
        {"no-replace into a free name", true, false, true, 0},
        {"no-replace refuses an existing file", true, true, true, EEXIST},
        {"missing source, replacing", false, true, false, ENOENT},
        {"missing source, no-replace", true, false, false, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string from = dir.Sub("from.png"), to = dir.Sub("to.png");
        if (c.sourceThere) WriteFile(from, "new");
        if (c.targetThere) WriteFile(to, "old");
        const RenameResult r = c.noReplace ? RenameNoReplace(from, to) : RenameReplacing(from, to);
        EXPECT_EQ(r.errnum, c.wantErrno);
        if (c.wantErrno == 0) {
            ASSERT_FALSE(r.err) << r.err.Text();
            EXPECT_EQ(ReadFile(to), "new");
            EXPECT_FALSE(fs::exists(from));
            EXPECT_FALSE(SyncFolderOf(to)) << "flushing the folder after the rename";
            continue;
        }
        EXPECT_EQ(r.err.Text().rfind("rename " + to + ": ", 0), 0u) << r.err.Text();
        EXPECT_EQ(fs::exists(from), c.sourceThere);
        if (c.targetThere) {
            EXPECT_EQ(ReadFile(to), "old");
        } else {
            EXPECT_FALSE(fs::exists(to));
        }
    }
}

TEST(SyncFolderOf, NamesTheFolderItCannotOpen) {
    TempDir dir;
    const Error err = SyncFolderOf(dir.Sub("gone/file.png"));
    EXPECT_EQ(err.Text(), "open " + dir.Sub("gone") + ": No such file or directory");
}

}  // namespace
}  // namespace vorlin::platform
