#include "vorlin/util/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/unique_fd.hpp"

namespace vorlin::util {
namespace {

using vorlin::testing::ReadFile;
using vorlin::testing::TempDir;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;

std::map<std::string, std::int64_t> Sizes(
    const std::unordered_map<std::string, platform::FileInfo>& found) {
    std::map<std::string, std::int64_t> out;
    for (const auto& [p, info] : found) out[p] = info.size;
    return out;
}

// A folder's entries with their kinds, sorted by name, links reported and never followed.
TEST(ListFolder, EntriesWithTheirKinds) {
    TempDir dir;
    WriteFile(dir.Sub("b.png"), "x");
    WriteFile(dir.Sub(".hidden.png"), "x");
    fs::create_directories(dir.Sub("A folder"));
    fs::create_directories(dir.Sub(".config"));
    fs::create_directory_symlink(dir.Sub("A folder"), dir.Sub("folder link"));
    fs::create_symlink(dir.Sub("gone"), dir.Sub("dangling"));
    ASSERT_EQ(::mkfifo(dir.Sub("pipe").c_str(), 0600), 0);
    using Kind = platform::FolderEntry::Kind;
    auto [entries, err] = platform::ListFolder(dir.path().string());
    ASSERT_FALSE(err) << err.Text();
    std::vector<std::tuple<std::string, Kind, bool>> seen;
    for (const platform::FolderEntry& e : entries) seen.emplace_back(e.name, e.kind, e.hidden);
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, Kind, bool>>{
                        {".config", Kind::Folder, true},
                        {".hidden.png", Kind::File, true},
                        {"A folder", Kind::Folder, false},
                        {"b.png", Kind::File, false},
                        {"dangling", Kind::Link, false},
                        {"folder link", Kind::Link, false},
                        {"pipe", Kind::Other, false},
                    }));

    // A link given as the folder itself is followed.
    auto [throughLink, linkErr] = platform::ListFolder(dir.Sub("folder link"));
    EXPECT_FALSE(linkErr);
    EXPECT_TRUE(throughLink.empty());
}

TEST(ListFolder, FailuresByKind) {
    TempDir dir;
    WriteFile(dir.Sub("file"), "x");
    struct Case {
        std::string path;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {dir.Sub("missing"), ErrorKind::kNotFound,
         "list " + dir.Sub("missing") + ": No such file or directory"},
        {dir.Sub("file"), ErrorKind::kInvalid, "list " + dir.Sub("file") + ": not a folder"},
        {dir.Sub("file/below"), ErrorKind::kNotFound,
         "list " + dir.Sub("file/below") + ": Not a directory"},
    };
    for (const Case& c : cases) {
        auto [entries, err] = platform::ListFolder(c.path);
        EXPECT_EQ(err.Kind(), c.kind) << c.path;
        EXPECT_EQ(err.Text(), c.text);
        EXPECT_TRUE(entries.empty());
    }
    // As root every folder can be read: the refusal is seen by an unprivileged user.
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir.Sub("closed"));
    ::chmod(dir.Sub("closed").c_str(), 0700);
    const std::string seen = testing::RunUnprivileged([&] {
        auto [entries, err] = platform::ListFolder(dir.Sub("closed"));
        return std::string(KindName(err.Kind())) + ": " + err.Text();
    });
    EXPECT_EQ(seen, "denied: list " + dir.Sub("closed") + ": Permission denied");
}

TEST(IsImageFileName, ByNameOnly) {
    struct Case {
        std::string_view name;
        bool image;
    };
    const Case cases[] = {
        {"a/x.PNG", true},
        {"v.Jpg", true},
        {"w.jpeg", true},
        {"x.GIF", true},
        {".png", true},
        {"a.png/b", false},
        {"a.txt", false},
        {"png", false},
        {"a.png.bak", false},
        {"C:\\d.x\\y.gif", true},
        {"a.gi\xC4\xB0"
         "f",
         false},
        {"a.G\xC4\xB0"
         "F",
         true},  // U+0130 lower-cases to "i"
        {"a.jpe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsImageFileName(c.name), c.image) << c.name;
}

class GrepImagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A/x.PNG, A/y.txt, A/v.Jpg, A/z.gif/w.jpeg, A/photos.png/ (a folder), A/notes.gif (text)
        WriteFile(dir.Sub("A/x.PNG"), "12345");
        WriteFile(dir.Sub("A/y.txt"), "t");
        WriteFile(dir.Sub("A/v.Jpg"), "123");
        WriteFile(dir.Sub("A/z.gif/w.jpeg"), "1234567");
        fs::create_directories(dir.Sub("A/photos.png"));
        WriteFile(dir.Sub("A/notes.gif"), "not a gif");
    }
    std::string A() const { return dir.Sub("A"); }
    TempDir dir;
};

TEST_F(GrepImagesTest, WalksFoldersByName) {
    auto found = GrepImages({A()});
    std::map<std::string, std::int64_t> want = {{A() + "/x.PNG", 5},
                                                {A() + "/v.Jpg", 3},
                                                {A() + "/z.gif/w.jpeg", 7},
                                                {A() + "/notes.gif", 9}};
    EXPECT_EQ(Sizes(found), want);
    EXPECT_FALSE(found.at(A() + "/x.PNG").isDir);
}

TEST_F(GrepImagesTest, GivenFileKeepsItsSpellingAndFolderEntriesAreCleaned) {
    const std::string odd = A() + "//./x.PNG";
    auto found = GrepImages({odd, A() + "/", A()});
    EXPECT_EQ(found.count(odd), 1u);
    EXPECT_EQ(found.count(A() + "/x.PNG"), 1u);  // same file, found again through its folder
    EXPECT_EQ(found.size(), 5u);
}

TEST_F(GrepImagesTest, MissingPathContributesNothing) {
    auto found = GrepImages({dir.Sub("missing"), dir.Sub("missing.png"), A()});
    EXPECT_EQ(found.size(), 4u);
}

TEST_F(GrepImagesTest, SymbolicLinksAreNotFollowed) {
    WriteFile(dir.Sub("B/inside.png"), "x");
    fs::create_directory_symlink(dir.Sub("B"), dir.Sub("A/link"));        // a link to a folder
    fs::create_directory_symlink(dir.Sub("B"), dir.Sub("A/folder.gif"));  // tested by its own name
    fs::create_symlink(dir.Sub("A/x.PNG"), dir.Sub("A/alias.png"));
    auto found = GrepImages({A()});
    EXPECT_EQ(found.count(A() + "/link/inside.png"), 0u);
    // Named like an image, but what it leads to is a folder, not a regular file.
    EXPECT_EQ(found.count(A() + "/folder.gif"), 0u);
    // A link to a regular file counts, with the link's own status.
    ASSERT_EQ(found.count(A() + "/alias.png"), 1u);
    EXPECT_TRUE(found.at(A() + "/alias.png").isSymlink);
}

// A named pipe (no writer), a socket, links to a character device, to nothing and to a folder,
// under image names in a folder and given directly: none is an image; the regular file and the
// link to it are.
TEST_F(GrepImagesTest, OnlyRegularFilesAndLinksToThemAreImages) {
    const std::string odd = dir.Sub("odd");
    fs::create_directories(odd);
    ASSERT_EQ(::mkfifo((odd + "/pipe.png").c_str(), 0600), 0);
    platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socketPath = odd + "/socket.gif";
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink("/dev/zero", odd + "/zero.png");
    fs::create_symlink(odd + "/missing.png", odd + "/dangling.png");
    fs::create_directory_symlink(A(), odd + "/folder.jpg");
    WriteFile(odd + "/real.png", "1234");
    fs::create_symlink(odd + "/real.png", odd + "/alias.png");

    // The link's own size: the length of what it points to.
    const std::map<std::string, std::int64_t> want = {
        {odd + "/real.png", 4},
        {odd + "/alias.png", static_cast<std::int64_t>((odd + "/real.png").size())}};
    EXPECT_EQ(Sizes(GrepImages({odd})), want);

    std::vector<std::string> given;
    for (const char* name : {"pipe.png", "socket.gif", "zero.png", "dangling.png", "folder.jpg"})
        given.push_back(odd + "/" + name);
    EXPECT_EQ(GrepImages(given).size(), 0u);
    EXPECT_EQ(GrepImages({odd + "/alias.png"}).size(), 1u);
}

// A chain of `levels` folders "d" below `top`, each holding one image "i<level>.gif"; returns the
// deepest folder. Removed by RemoveChain, bottom up (a tree this deep is too deep for the
// library's recursive removal within the descriptor limit).
std::string MakeChain(const std::string& top, int levels) {
    std::string folder = top;
    for (int level = 1; level <= levels; ++level) {
        folder += "/d";
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0) << level;
        WriteFile(folder + "/i" + std::to_string(level) + ".gif", "g");
    }
    return folder;
}

void RemoveChain(std::string deepest, const std::string& top) {
    while (deepest.size() > top.size()) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(deepest, ec))
            if (!entry.is_directory()) fs::remove(entry.path(), ec);
        ::rmdir(deepest.c_str());
        deepest.resize(deepest.rfind('/'));
    }
}

TEST_F(GrepImagesTest, FoldersDeeperThanTheBoundAreSkippedWithAWarning) {
    std::string lines;
    const log::Sink previous =
        log::SetCaptureSink([&](std::string_view line) { lines.append(line); });
    const std::string top = dir.Sub("deep");
    fs::create_directories(top);
    WriteFile(top + "/z.png", "after the chain");  // "z.png" sorts after "d": walked after it
    const std::string deepest = MakeChain(top, kMaxScanDepth + 50);
    auto found = GrepImages({top});
    log::SetCaptureSink(previous);

    // The folder at level kMaxScanDepth is walked, the one below it is not; the walk goes on
    // after it, and every found path is spelled as the recursive walk spelled it.
    EXPECT_EQ(found.size(), static_cast<size_t>(kMaxScanDepth) + 1);
    std::string folder = top;
    for (int level = 1; level <= kMaxScanDepth + 1; ++level) {
        folder += "/d";
        EXPECT_EQ(found.count(folder + "/i" + std::to_string(level) + ".gif"),
                  level <= kMaxScanDepth ? 1u : 0u)
            << level;
    }
    EXPECT_EQ(found.count(top + "/z.png"), 1u);
    EXPECT_NE(lines.find(folder + " is more than 256 folders deep; not walked"), std::string::npos)
        << lines;
    RemoveChain(deepest, top);
}

// Many folders are listed at once; what comes back is what one thread walking depth first by
// sorted names finds, in that order (here: names with '-' and '.', which sort before '/', so that
// the walking order is not the byte order of the paths). SortedImages gives the same files in
// byte order, each once.
TEST_F(GrepImagesTest, AWideTreeComesBackInTheOrderOfAWalkByOneThread) {
    const std::string top = dir.Sub("wide");
    for (int a = 0; a < 12; ++a) {
        for (const char* sub : {"d", "d-x", "d.y"}) {
            for (int f = 0; f < 3; ++f)
                WriteFile(
                    top + "/f" + std::to_string(a) + "/" + sub + "/p" + std::to_string(f) + ".png",
                    std::string(static_cast<size_t>(a + f + 1), 'x'));
        }
        WriteFile(top + "/f" + std::to_string(a) + "/d.png", "x");
    }
    // One thread's walk, written out: entries sorted by their bytes, folders entered in turn.
    std::vector<std::string> want;
    std::vector<std::string> stack{top};
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            if (fs::is_directory(path))
                walk(path);
            else
                want.push_back(path);
        }
    };
    walk(top);
    ASSERT_FALSE(std::is_sorted(want.begin(), want.end()));
    std::vector<std::string> got;
    for (const auto& [path, info] : platform::WalkImages({top})) got.push_back(path);
    EXPECT_EQ(got, want);

    std::vector<std::string> sorted;
    for (const auto& [path, info] : SortedImages({top, top + "/f3/d.png", top})) {
        sorted.push_back(path);
        EXPECT_EQ(info.size, static_cast<std::int64_t>(fs::file_size(path))) << path;
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
}

// The sorted paths that GrepImages finds, scanned as an unprivileged user (as root every
// folder is readable, so the failure could not happen).
std::vector<std::string> ScanAsUnprivileged(const std::vector<std::string>& paths) {
    const std::string text = vorlin::testing::RunUnprivileged([&] {
        std::vector<std::string> found;
        for (const auto& [p, info] : GrepImages(paths)) found.push_back(p);
        std::sort(found.begin(), found.end());
        std::string lines;
        for (const auto& p : found) lines += p + "\n";
        return lines;
    });
    std::vector<std::string> out;
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        out.push_back(text.substr(pos, nl - pos));
    return out;
}

TEST_F(GrepImagesTest, UnreadableFolderEndsThatWalkOnly) {
    WriteFile(dir.Sub("A/a.png"), "x");
    WriteFile(dir.Sub("A/m/locked/deep.png"), "x");
    WriteFile(dir.Sub("C/other.png"), "x");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(dir.Sub("A/m/locked"), fs::perms::none);
    // "a.png" sorts before "m" and is kept; every entry after "m" is never visited; the next
    // given path is walked as usual.
    std::vector<std::string> want = {A() + "/a.png", dir.Sub("C") + "/other.png"};
    EXPECT_EQ(ScanAsUnprivileged({A(), dir.Sub("C")}), want);
}

TEST(CopyFile, CreatesFolderChainAndCopiesBytes) {
    TempDir dir;
    std::string payload(300000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    WriteFile(dir.Sub("src.bin"), payload);
    ASSERT_FALSE(CopyFile(dir.Sub("src.bin"), dir.Sub("a/b/c/dst.bin")));
    EXPECT_EQ(ReadFile(dir.Sub("a/b/c/dst.bin")), payload);
}

TEST(CopyFile, TruncatesLargerDestination) {
    TempDir dir;
    WriteFile(dir.Sub("src"), "short");
    WriteFile(dir.Sub("dst"), std::string(1000, 'x'));
    ASSERT_FALSE(CopyFile(dir.Sub("src"), dir.Sub("dst")));
    EXPECT_EQ(ReadFile(dir.Sub("dst")), "short");
}

TEST(CopyFile, MissingSourceCreatesNothing) {
    TempDir dir;
    Error err = CopyFile(dir.Sub("nope"), dir.Sub("x/y/dst"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(dir.Sub("nope")), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(dir.Sub("x")));
}

TEST(CopyFile, ReportsUnwritableDestination) {
    TempDir dir;
    WriteFile(dir.Sub("src"), "data");
    fs::create_directories(dir.Sub("dst-is-folder"));
    EXPECT_TRUE(CopyFile(dir.Sub("src"), dir.Sub("dst-is-folder")));
    WriteFile(dir.Sub("plain-file"), "f");
    // The destination's folder is a file: creating or opening inside it fails.
    EXPECT_TRUE(CopyFile(dir.Sub("src"), dir.Sub("plain-file/dst")));
}

TEST(CopyFile, ReportsWriteFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    WriteFile(dir.Sub("src"), "data");
    Error err = CopyFile(dir.Sub("src"), "/dev/full");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("write"), std::string::npos) << err.Text();
}

// Guards a test against a read that waits on a named pipe for ever: after 10 s it opens the pipe
// for writing and closes it again, which ends any wait, and the test fails.
class PipeHangGuard {
  public:
    explicit PipeHangGuard(std::string pipe)
        : pipe_(std::move(pipe)), watcher_([this] {
              std::unique_lock lock(mu_);
              if (cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
              hung_ = true;
              platform::UniqueFd writer(::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          }) {}
    ~PipeHangGuard() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
        EXPECT_FALSE(hung_) << "a read of " << pipe_ << " waited for a writer";
    }

  private:
    std::string pipe_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool hung_ = false;
    std::thread watcher_;
};

// Every way of reading a user's file refuses what is not a regular file at once, and a whole
// read stops at its bound.
TEST(RegularFilesOnly, PipesDevicesAndFoldersAreRefusedAtOnce) {
    TempDir dir;
    const std::string pipe = dir.Sub("pipe.png");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.Sub("zero.png"));
    fs::create_directories(dir.Sub("folder.png"));
    PipeHangGuard guard(pipe);
    for (const std::string& path : {pipe, dir.Sub("zero.png"), dir.Sub("folder.png")}) {
        OpenedRegularFile opened = OpenRegularFile(path);
        EXPECT_TRUE(opened.err.Is(ErrorKind::kUnsupported)) << path;
        EXPECT_FALSE(opened.file.fd.valid()) << path;
        EXPECT_EQ(opened.err.Text(), "open " + path + ": not a regular file");
        EXPECT_EQ(ReadWholeFile(path, 1 << 20).err.Text(), opened.err.Text());
        EXPECT_EQ(CopyFile(path, dir.Sub("copy")).Text(), opened.err.Text());
        EXPECT_FALSE(fs::exists(dir.Sub("copy")));
    }
    OpenedRegularFile missing = OpenRegularFile(dir.Sub("none.png"));
    EXPECT_TRUE(missing.err.Is(ErrorKind::kNotFound)) << missing.err.Text();
    EXPECT_EQ(missing.err.Text(), "open " + dir.Sub("none.png") + ": No such file or directory");
}

TEST(RegularFilesOnly, WholeReadsStopAtTheirBound) {
    TempDir dir;
    WriteFile(dir.Sub("ten"), "0123456789");
    EXPECT_EQ(ReadWholeFile(dir.Sub("ten"), 10).value, "0123456789");
    EXPECT_EQ(
        ReadWholeFile(dir.Sub("ten"), 9).err.Text(),
        "read " + dir.Sub("ten") + ": larger than 9 bytes, the most read into memory at once");
    // A huge (sparse) file is refused by its size, before anything is read.
    const std::string huge = dir.Sub("huge.png");
    {
        platform::UniqueFd fd(::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::ftruncate(fd.get(), off_t{8} << 30), 0);
    }
    auto [bytes, err] = ReadWholeFile(huge, std::uint64_t{1} << 30);
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(err.Text().find("larger than 1073741824 bytes"), std::string::npos) << err.Text();
    // The bound holds for a file that grows after its status was taken, too.
    OpenedRegularFile growing = OpenRegularFile(dir.Sub("ten"));
    ASSERT_FALSE(growing.err);
    WriteFile(dir.Sub("ten"), "0123456789 and more");
    EXPECT_TRUE(ReadWholeOpenFile(growing.file, dir.Sub("ten"), 12).err);
    EXPECT_EQ(ReadWholeOpenFile(growing.file, dir.Sub("ten"), 100).value, "0123456789 and more");
}

TEST(StringInSlice, ExactBytes) {
    EXPECT_FALSE(StringInSlice("sRGB", {"srgb"}));
    EXPECT_TRUE(StringInSlice("sRGB", {"gAMA", "sRGB", "iCCP"}));
    EXPECT_FALSE(StringInSlice("sRGB", {}));
    EXPECT_FALSE(StringInSlice("sRGB", {"sRGB "}));
}

}  // namespace
}  // namespace vorlin::util
