// The vorlin binary end to end: against the real server and the real tool folder on generated
// images, and against stand-ins where a test needs a tool or a server to misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sample_images.hpp"
#include "support/real_tools.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorlin::testing::RealToolDir;

namespace fs = std::filesystem;
namespace json = boost::json;
namespace t = vorlin::testing;
using namespace std::chrono_literals;

// Both paths come from macros set at compile time, so the tests run the binaries the build names
// and not whatever a search path holds. Vorlin() uses kCli unless a test hands it another binary.
const std::string kCli = VORLIN_CLI_BIN;
const std::string kServer = VORLIN_SERVER_BIN;

// The default status of -1 is also what Vorlin() reports for a run that did not end in time, and
// it equals none of the exit statuses the tests expect. The two streams are kept apart because
// several tests demand a text on one of them and an exact or empty text on the other.
struct CliRun {
    int status = -1;
    std::string out, err;
};

// One finished vorlin run. The timeout only bounds a hung run; nothing is timed.
CliRun Vorlin(const std::vector<std::string>& args, t::EnvChanges env,
              t::StdoutKind kind = t::StdoutKind::Pipe, const std::string& binary = kCli) {
    t::ServerProcess p(binary, args, std::move(env), kind);
    CliRun r;
    // An empty optional means the process was still running after the timeout; it becomes -1, so a
    // comparison with an expected status fails there instead of the test throwing on a missing
    // value.
    r.status = p.WaitExit(180s).value_or(-1);
    // The wait comes first, then the drain, then the copies: for a run that ended, both texts are
    // taken after its last write, so checks on the closing summary or an error sentence see the
    // whole output.
    p.DrainOutput();
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

bool Contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A process that is gone, or a zombie waiting for a parent that is not ours to reap it.
bool Gone(pid_t pid) {
    // Polls for at least ten seconds (1000 rounds of 10 ms), because a process told to end may
    // take a moment to disappear. Signalling the pid with 0 would not do here, as that also
    // succeeds for a zombie.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // The stat file cannot be opened or gives no line once the process has been reaped, so a
        // failed read is the answer "gone" and not an error.
        if (!std::getline(stat, line)) return true;
        // The command name stands in parentheses and may itself contain ")", hence the search from
        // the end. The state letter follows one blank later: in "123 (sh) Z 1" the parenthesis is
        // at index 7 and the state at index 9.
        const size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Reads the four bytes from `at` on without a bounds check, so the caller must know that the text
// reaches at least to `at` + 4. Going through unsigned char keeps bytes from 0x80 up from turning
// negative before the shift; 00 00 01 90 gives 0x190, which is 400.
std::uint32_t BigEndian32(const std::string& b, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// A folder of images, a private cache folder and the environment that points vorlin at it.
class Cli : public ::testing::Test {
  protected:
    // Runs before each test's body. A failed ASSERT here makes GoogleTest skip the body, so a tool
    // folder that was not assembled shows up as this one message and not as a string of failed
    // compressions.
    void SetUp() override {
        for (const char* tool : {"pngquant-mod", "advpng", "cjpeg-mod", "gifsicle", "cwebp"}) {
            ASSERT_EQ(::access((tools_ + "/" + tool).c_str(), X_OK), 0)
                << "the real tool directory " << tools_ << " lacks " << tool
                << ": run scripts/build (or tools/assemble DIR and set VORLIN_TOOLS_DIR)";
        }
    }

    // photo.png, photo.jpg and anim.gif under images/`folder`.
    std::map<std::string, std::string> Pictures(const std::string& folder = "pics") {
        // The returned map of path to original bytes is what tests later compare the disk with, so
        // it must be kept before vorlin touches the folder. The GIF lies one folder deeper than
        // the others, which makes a run over `folder` prove that it descends into sub-folders.
        std::map<std::string, std::string> files = {
            {images_.Sub(folder + "/photo.png"), t::MakePhotoPng(160, 120, false)},
            {images_.Sub(folder + "/photo.jpg"), t::MakeJpeg(160, 120, 95)},
            {images_.Sub(folder + "/sub/anim.gif"), t::MakeGif(96, 64, 2)},
        };
        for (const auto& [path, bytes] : files) t::WriteFile(path, bytes);
        return files;
    }

    // Moves the cache to cache_, where vorlin uses the sub-folder "vorlin". The names without a
    // value are settings that the shell running the tests might carry: an inherited VORLIN_URL,
    // for instance, would send a run to some other server instead of its own.
    t::EnvChanges Env() const {
        return {{"XDG_CACHE_HOME", cache_.path().string()},
                {"VORLIN_URL", std::nullopt},
                {"VORLIN_TOKEN", std::nullopt},
                {"vorlin_token", std::nullopt},
                {"vorlin_host", std::nullopt},
                {"vorlin_debug", std::nullopt}};
    }

    // vorlin with its own server on the real tools.
    CliRun Own(std::vector<std::string> args, t::StdoutKind kind = t::StdoutKind::Pipe) {
        // The option goes in front of the arguments, before the subcommand, so `args` may itself
        // begin with a global option such as --json. As `args` is a copy, the caller's list stays
        // as it was.
        args.insert(args.begin(), {"--bin-dir", tools_});
        return Vorlin(args, Env(), kind);
    }

    // Set while the fixture is constructed, so SetUp() can already use it for its check.
    std::string tools_ = RealToolDir();
    // GoogleTest builds a new fixture for each test, so no test sees the cache or pictures of
    // another. Several Own() calls within one test do share them, and the tests about later runs
    // depend on that.
    t::TempDir images_, cache_;
};

// Drives one server through compress, list, compress again, restore and restore again. The server
// has a cache of its own, apart from the one Env() gives the command line, so what the later runs
// know must come from the server they talk to.
TEST_F(Cli, CompressInPlaceListAndRestoreThroughARunningServer) {
    const auto files = Pictures();
    t::TempDir serverCache;
    const int port = t::PickFreePort();
    t::ServerProcess server(kServer,
                            {"-port", std::to_string(port), "-binDir", tools_, "-cacheDir",
                             serverCache.path().string()},
                            {{"vorlin_host", std::nullopt}});
    // Without this wait the first run could connect before the server listens and fail with the
    // status for an unreachable server. The assertion also puts the server's own error output into
    // the message.
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string dir = images_.Sub("pics");
    t::EnvChanges viaEnv = Env();
    // From here on the address comes from the environment and no longer from --server, so both
    // ways of naming a server are covered by one test.
    viaEnv["VORLIN_URL"] = url;

    CliRun compress = Vorlin({"--server", url, "compress", dir}, Env());
    ASSERT_EQ(compress.status, 0) << compress.out << compress.err;
    for (const auto& [path, original] : files) {
        const std::string now = t::ReadFile(path);
        EXPECT_LT(now.size(), original.size()) << path;
        EXPECT_TRUE(t::DecodeSample(now).ok) << path;
        // The two blanks after the path end the match there: without them "photo.png" would also
        // be found in a line about "photo.png.webp".
        EXPECT_TRUE(Contains(compress.out, "compressed  " + path + "  ")) << compress.out;
    }
    EXPECT_TRUE(Contains(compress.out, "Total: 3 images, 3 compressed, 0 kept, 0 failed;"))
        << compress.out;

    // The server remembers: listed as compressed, and compressing again leaves them alone.
    CliRun list = Vorlin({"--json", "list", dir}, viaEnv);
    ASSERT_EQ(list.status, 0) << list.err;
    std::istringstream lines(list.out);
    std::string line;
    int listed = 0;
    while (std::getline(lines, line)) {
        const json::object o = json::parse(line).as_object();
        const std::string path(o.at("path").as_string());
        // Has to be an ASSERT: files.at(path) below would throw for a path the test did not
        // create, and the offending line would then be missing from the message.
        ASSERT_TRUE(files.count(path)) << line;
        EXPECT_EQ(o.at("state").as_string(), "compressed");
        EXPECT_EQ(o.at("originalSize").as_int64(), files.at(path).size());
        EXPECT_EQ(o.at("compressedSize").as_int64(), t::ReadFile(path).size());
        ++listed;
    }
    // The loop checks only the lines that came, so an empty listing would pass it unnoticed; this
    // count is what demands the three pictures.
    EXPECT_EQ(listed, 3);
    CliRun again = Vorlin({"compress", dir}, viaEnv);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(Contains(again.out, "3 compressed already")) << again.out;

    CliRun restore = Vorlin({"restore", dir}, viaEnv);
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_TRUE(Contains(restore.out, "Restored 3 of 3 compressed images.")) << restore.out;
    for (const auto& [path, original] : files) EXPECT_EQ(t::ReadFile(path), original) << path;
    // A second restore finds no compressed picture left. That is a normal outcome with status 0,
    // not a failure.
    CliRun nothing = Vorlin({"restore", dir}, viaEnv);
    EXPECT_EQ(nothing.status, 0);
    EXPECT_TRUE(Contains(nothing.out, "Nothing to restore")) << nothing.out;
}

// The two runs share nothing but the cache folder and the pictures, since each has its own server.
// Originals that come back in the second run must therefore have been found on disk and not in a
// server's memory.
TEST_F(Cli, InPlaceWithItsOwnServerAndRestoredByALaterRun) {
    const auto files = Pictures();
    const std::string dir = images_.Sub("pics");
    CliRun compress = Own({"compress", dir});
    ASSERT_EQ(compress.status, 0) << compress.out << compress.err;
    // A smaller file proves that the picture really was replaced. Had nothing been compressed, the
    // comparison with the originals at the end would hold without any restore.
    for (const auto& [path, original] : files) EXPECT_LT(t::ReadFile(path).size(), original.size());
    // A new server on the same cache knows the backups again.
    CliRun restore = Own({"restore", dir});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_TRUE(Contains(restore.out, "Restored 3 of 3 compressed images.")) << restore.out;
    for (const auto& [path, original] : files) EXPECT_EQ(t::ReadFile(path), original) << path;
}

// Later runs with their own servers: a converted picture comes back through restore although
// nothing was left under its name; a picture edited after its compression keeps the edit, and its
// original, set aside, is listed and put back beside it by --kept; a clash in an output folder
// fails that image and leaves both files.
TEST_F(Cli, LaterRunsRestoreConversionsAndReachKeptOriginals) {
    // The steps build on one another: the conversion and the edit set up what the first restore
    // meets, and the original that this restore leaves alone is what the --kept commands then list
    // and bring back.
    const auto files = Pictures();
    const std::string dir = images_.Sub("pics");
    const std::string png = images_.Sub("pics/photo.png");
    const std::string jpg = images_.Sub("pics/photo.jpg");
    CliRun webp = Own({"compress", png, "--format", "webp"});
    ASSERT_EQ(webp.status, 0) << webp.out << webp.err;
    // Converting in place removes the old name and leaves photo.png.webp. The restore below is
    // worth testing only if photo.png is gone by now, so the test stops here when it is not.
    ASSERT_FALSE(std::filesystem::exists(png));
    CliRun jpeg = Own({"compress", jpg});
    ASSERT_EQ(jpeg.status, 0) << jpeg.out << jpeg.err;
    // The edit has other dimensions (64x48 instead of 160x120) than the picture Pictures() wrote,
    // so its bytes can be mistaken neither for the original nor for a compressed result of it.
    const std::string edit = t::MakeJpeg(64, 48, 90);
    t::WriteFile(jpg, edit);

    // The edited JPEG is passed over without making the run fail: status 0 is expected although
    // only the PNG comes back.
    CliRun restore = Own({"restore", dir});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_TRUE(Contains(restore.out, "restored    " + png)) << restore.out;
    EXPECT_EQ(t::ReadFile(png), files.at(png));
    EXPECT_FALSE(std::filesystem::exists(png + ".webp"));
    EXPECT_EQ(t::ReadFile(jpg), edit);

    CliRun kept = Own({"list", "--kept", dir});
    ASSERT_EQ(kept.status, 0) << kept.err;
    // The size in front of the path is that of the original set aside and not of the edit now
    // under that name, which shows that the listing describes the kept file.
    EXPECT_TRUE(Contains(kept.out, std::to_string(files.at(jpg).size()) + "  " + jpg)) << kept.out;
    CliRun back = Own({"restore", "--kept", dir});
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    // The name for the kept original puts ".kept" before the extension, so photo.jpg becomes
    // photo.kept.jpg. The file keeps its type and the edit is not overwritten.
    const std::string beside = images_.Sub("pics/photo.kept.jpg");
    EXPECT_TRUE(Contains(back.out, "restored    " + jpg + "  as " + beside)) << back.out;
    EXPECT_EQ(t::ReadFile(beside), files.at(jpg));
    EXPECT_EQ(t::ReadFile(jpg), edit);
    // Bringing the original back also takes it off the list of kept ones. The listing is asked for
    // without a folder here, so it covers the whole cache.
    EXPECT_TRUE(Contains(Own({"list", "--kept"}).out, "No originals are kept aside.")) << kept.out;

    // Two folders' photo.png into one output folder: the second fails, the first's result stays.
    t::WriteFile(images_.Sub("other/photo.png"), t::MakePhotoPng(120, 90, false));
    const std::string out = images_.Sub("out");
    // Results are named by file name alone, so both inputs aim at out/photo.png although their
    // folders differ. One clash is enough for status 1, while the other picture's result has to be
    // there and decode.
    CliRun both = Own({"compress", png, images_.Sub("other/photo.png"), "--out", out});
    EXPECT_EQ(both.status, 1) << both.out << both.err;
    EXPECT_TRUE(Contains(both.out, "already holds")) << both.out;
    EXPECT_TRUE(t::DecodeSample(t::ReadFile(out + "/photo.png")).ok);
}

TEST_F(Cli, KeepDatesGivesResultsTheOriginalsTimes) {
    const auto files = Pictures();
    const std::string png = images_.Sub("pics/photo.png");
    const std::string jpg = images_.Sub("pics/photo.jpg");
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    // Both pictures get the old time, so the two runs differ in the flag alone. If the JPEG were
    // fresh, the second check could not tell a copied time from a new one.
    for (const auto& p : {png, jpg}) std::filesystem::last_write_time(p, old);
    const std::string out = images_.Sub("kept-dates");
    CliRun run = Own({"compress", png, "--out", out, "--keep-dates"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(std::filesystem::last_write_time(out + "/photo.png"), old);
    // Without the flag a result is new.
    CliRun plain = Own({"compress", jpg, "--out", out});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    // A result written now lies about 400 days after `old`. The margin of one day separates the
    // two outcomes clearly without depending on how long the run took.
    EXPECT_GT(std::filesystem::last_write_time(out + "/photo.jpg"), old + std::chrono::hours(24));
}

TEST_F(Cli, CompressIntoAFolderItCreatesInTheImagesOwnFormatOrAsWebp) {
    const auto files = Pictures();
    struct Case {
        std::vector<std::string> extra;
        std::string suffix;
    };
    // With a format given, the suffix is added to the full name and does not replace the
    // extension: photo.png becomes photo.png.webp. The empty suffix stands for results in the
    // picture's own format.
    const std::vector<Case> cases = {{{}, ""}, {{"--format", "webp"}, ".webp"}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix + std::to_string(round));
        // The counter gives the cases separate trees, out0/new/folder and out1/new/folder. Neither
        // exists beforehand, so vorlin has to create several levels, and the second case cannot
        // meet files of the first.
        const std::string out = images_.Sub("out" + std::to_string(round++) + "/new/folder");
        std::vector<std::string> args = {"compress", images_.Sub("pics"), "--out", out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliRun r = Own(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& [path, original] : files) {
            EXPECT_EQ(t::ReadFile(path), original) << "the original changed: " << path;
            // The output folder is flat: the sub-folder of sub/anim.gif is dropped, and only its
            // file name and the suffix make up the result's name.
            const std::string result =
                t::ReadFile(out + "/" + fs::path(path).filename().string() + c.suffix);
            EXPECT_LT(result.size(), original.size()) << path;
            if (c.suffix.empty()) {
                EXPECT_TRUE(t::DecodeSample(result).ok) << path;
            } else {
                // A WebP file is a RIFF container: "RIFF" in bytes 0 to 3, a length in bytes 4 to
                // 7, then "WEBP" from byte 8 on.
                EXPECT_TRUE(result.starts_with("RIFF") && result.substr(8, 4) == "WEBP") << path;
            }
        }
    }
    // The cache outlives the runs, private to the user, with the server's log in it.
    const fs::path cache = cache_.path() / "vorlin";
    // The mask keeps just the nine permission bits, so the comparison demands exactly 0700: a
    // single bit for the group or for others would fail it.
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(Contains(t::ReadFile(cache / "server.log"), "Server Starting..."));
}

// The objects of a --json output, one a line; a line that is not one fails the test.
std::vector<json::object> JsonLines(const std::string& text) {
    // A bad line is reported and skipped, so the remaining lines are still checked in the same
    // run. Empty text gives an empty list without a failure, which is why callers must check how
    // many events they got.
    std::vector<json::object> objects;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // With an error code parse() reports bad input instead of throwing. The code is tested
        // before the value, as after an error the value says nothing about the line.
        boost::system::error_code ec;
        json::value v = json::parse(line, ec);
        if (ec || !v.is_object()) {
            ADD_FAILURE() << "not one JSON object: " << line;
            continue;
        }
        objects.push_back(std::move(v.as_object()));
    }
    return objects;
}

// Which file a path names and its modification time: a result written again is a new file
// renamed into place, so an unchanged pair shows that nothing was written.
std::pair<ino_t, std::int64_t> FileVersion(const std::string& path) {
    // A missing file gives {0, -1}, a pair no existing file from these runs has, so a result that
    // appears where none was counts as changed. The time is in nanoseconds: 2 s and 5 ns give
    // 2000000005. It goes along with the inode number because a file system may reuse that number
    // after a deletion.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, -1};
    return {st.st_ino,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Runs over one folder into one output folder, each after a change, with what every picture
// must be reported as: a known result is taken as it is, anything that could make another result
// is compressed again, and a user's file in the output folder is never replaced.
TEST_F(Cli, KnownResultsAreTakenAndEveryChangeIsMadeAgain) {
    // A table of steps runs over one cache and one output folder. The steps are cumulative: each
    // finds the files, records and index that the earlier ones left, so moving or removing one
    // changes what the later ones must report.
    const auto files = Pictures();
    const std::string pics = images_.Sub("pics"), out = images_.Sub("out");
    const std::string png = images_.Sub("pics/photo.png"), jpg = images_.Sub("pics/photo.jpg"),
                      gif = images_.Sub("pics/sub/anim.gif");
    const std::string userEdit = "the user's own file, not a result";
    // The index of the output folder's results (one file; lost, damaged or older than the
    // records, the records decide and nothing is compressed again).
    const fs::path indexes = cache_.path() / "vorlin" / "known";
    const fs::path earlierIndexes = images_.Sub("earlier-index");
    // Applies `f` to each index file and demands that there is exactly one. The ASSERT leaves only
    // this lambda and not the test, so a wrong count is recorded and the step goes on.
    const auto eachIndex = [&](const std::function<void(const fs::path&)>& f) {
        std::size_t seen = 0;
        for (const auto& entry : fs::directory_iterator(indexes)) {
            f(entry.path());
            ++seen;
        }
        ASSERT_EQ(seen, 1u) << "one output folder, one index";
    };
    const std::map<std::string, std::string> allUnchanged = {
        {png, "unchanged"}, {jpg, "unchanged"}, {gif, "unchanged"}};
    // The change time the index's latest line of `picture` records for its original.
    const auto indexedChange = [&](const std::string& picture) {
        // Later matching lines overwrite earlier ones, so a picture that was recorded several
        // times is judged by its last line.
        std::string latest;
        eachIndex([&](const fs::path& p) {
            std::istringstream lines(t::ReadFile(p));
            for (std::string line; std::getline(lines, line);)
                if (Contains(line, "\"image\":\"" + picture + "\"")) latest = line;
        });
        // A line of the index is a field, a tab and then the JSON record, so parsing starts just
        // behind the tab. If no line names the picture, `latest` is empty and parse() throws,
        // which fails the test.
        const json::value record = json::parse(latest.substr(latest.find('\t') + 1));
        const json::array& changed = record.at("source").at("changed").as_array();
        return std::pair(changed[0].as_int64(), changed[1].as_int64());
    };
    // Takes the inode's change time and not the modification time. The system sets it on every
    // change to the file's data or times, so it moves even when the modification time is put back
    // afterwards.
    const auto changeOf = [](const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return std::pair<std::int64_t, std::int64_t>(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    // `change` prepares the disk before the run, `extra` is appended to the command line, and
    // `status` names what each picture must be reported as. `exitStatus` is 1 only in the steps
    // where a user's file stands in the way.
    struct Step {
        std::string what;
        std::function<void()> change;
        std::vector<std::string> extra;
        std::map<std::string, std::string> status;  // by picture
        int exitStatus = 0;
    };
    // After "a result edited by the user" the foreign file stays at out/photo.png. The WebP steps
    // do not meet it, because their results are called photo.png.webp, but --force without a
    // format does, so the PNG fails once more there.
    const std::vector<Step> steps = {
        {"first run", [] {}, {}, {{png, "compressed"}, {jpg, "compressed"}, {gif, "compressed"}}},
        {"the same again", [] {}, {}, {{png, "unchanged"}, {jpg, "unchanged"}, {gif, "unchanged"}}},
        {"one picture touched, its bytes the same",
         [&] {
             fs::last_write_time(jpg, fs::file_time_type::clock::now());
             // Past the time after which a look is trusted alone (whatever the machine's speed).
             std::this_thread::sleep_for(std::chrono::milliseconds(150));
         },
         {},
         allUnchanged},
        {"the index of the results lost",
         [&] {
             // The digest told the touched picture; its index line learned its look, so the next
             // run looks at it alone.
             EXPECT_EQ(indexedChange(jpg), changeOf(jpg));
             eachIndex([](const fs::path& p) { fs::remove(p); });
         },
         {},
         allUnchanged},
        {"the index damaged",
         [&] {
             // Flips bits in every seventh byte and appends a record that breaks off in the
             // middle, as an interrupted write might leave it. The run must get past both kinds of
             // damage and still report the three pictures as unchanged.
             eachIndex([](const fs::path& p) {
                 std::string bytes = t::ReadFile(p);
                 for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] ^= 0x5a;
                 t::WriteFile(p, bytes + "cut\t{\"image\"");
             });
         },
         {},
         allUnchanged},
        {"one picture changed, same size, its times put back (touch -r)",
         [&] {
             // Saves the index before the GIF's new result and the remade JPEG are recorded. The
             // later step that puts an old index back relies on this copy, so it has to be taken
             // here.
             eachIndex([&](const fs::path& p) { fs::copy_file(p, earlierIndexes); });
             const auto times = fs::last_write_time(gif);
             std::string bytes = t::ReadFile(gif);
             // A GIF starts with a 6-byte signature and a 7-byte screen descriptor, and the
             // palette follows in 3-byte entries: 13 + 3 * 10 = 43 is the red value of entry 10.
             // The XOR is certain to change the byte while the length stays the same.
             bytes[13 + 3 * 10] ^= 0x55;  // a colour of the global palette: still a GIF
             // Mode "r+b" overwrites the existing file without truncating or replacing it, so
             // neither its inode nor its size gives the change away.
             std::FILE* f = std::fopen(gif.c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
             // Must come before the time is put back: fclose() writes out what is still buffered,
             // and that write would set a new modification time again.
             std::fclose(f);
             fs::last_write_time(gif, times);
         },
         {},
         {{png, "unchanged"}, {jpg, "unchanged"}, {gif, "compressed"}}},
        {"a result deleted from the output folder",
         [&] { fs::remove(out + "/photo.jpg"); },
         {},
         {{png, "unchanged"}, {jpg, "compressed"}, {gif, "unchanged"}}},
        {"an index from before the last two results put back",
         [&] {
             // The index put back knows neither the GIF's new result nor the remade JPEG, yet both
             // must count as unchanged. What it lacks has to come from the records.
             eachIndex([&](const fs::path& p) {
                 fs::copy_file(earlierIndexes, p, fs::copy_options::overwrite_existing);
             });
         },
         {},
         allUnchanged},
        {"a result edited by the user",
         [&] { t::WriteFile(out + "/photo.png", userEdit); },
         {},
         {{png, "failed"}, {jpg, "unchanged"}, {gif, "unchanged"}},
         1},
        {"another format",
         [] {},
         {"--format", "webp"},
         {{png, "compressed"}, {jpg, "compressed"}, {gif, "compressed"}}},
        {"that format again",
         [] {},
         {"--format", "webp"},
         {{png, "unchanged"}, {jpg, "unchanged"}, {gif, "unchanged"}}},
        {"--force",
         [] {},
         {"--force"},
         {{png, "failed"}, {jpg, "compressed"}, {gif, "compressed"}},
         1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The change comes before the versions are noted. Otherwise a file that the step itself
        // deletes or edits would look as if vorlin had altered it.
        step.change();
        std::map<std::string, std::pair<ino_t, std::int64_t>> before;
        for (const auto& [path, _] : files)
            before[path] = FileVersion(out + "/" + fs::path(path).filename().string());
        std::vector<std::string> args = {"--json", "compress", pics, "--out", out};
        args.insert(args.end(), step.extra.begin(), step.extra.end());
        CliRun r = Own(args);
        EXPECT_EQ(r.status, step.exitStatus) << r.out << r.err;

        std::map<std::string, std::string> status;
        std::map<std::string, std::int64_t> counts;
        for (const json::object& o : JsonLines(r.out)) {
            // Lines for the start of a picture fall through both branches. A picture without a
            // done-line is missing from `status`, and the comparison of the whole maps below
            // catches that.
            if (o.at("event") == "done") {
                const std::string path(o.at("path").as_string());
                status[path] = o.at("status").as_string();
                if (status[path] == "unchanged") {
                    // The size of the result that is there.
                    const std::string suffix =
                        step.extra.empty() || step.extra[0] != "--format" ? "" : ".webp";
                    // The name gets the suffix only when the step asked for a format, so the
                    // reported size is compared with the file this very run would have written.
                    EXPECT_EQ(
                        o.at("compressedSize").as_int64(),
                        fs::file_size(out + "/" + fs::path(path).filename().string() + suffix))
                        << path;
                }
            } else if (o.at("event") == "summary") {
                for (const char* key : {"compressed", "unchanged", "failed"})
                    counts[key] = o.at(key).as_int64();
            }
        }
        EXPECT_EQ(status, step.status) << r.out;
        // The three words start at zero so that one nobody is reported as still takes part in the
        // comparison. For --force this gives compressed 2, unchanged 0 and failed 1.
        std::map<std::string, std::int64_t> expected = {
            {"compressed", 0}, {"unchanged", 0}, {"failed", 0}};
        for (const auto& [path, word] : step.status) ++expected[word];
        EXPECT_EQ(counts, expected);

        // Unchanged means untouched: the same file with the same time. Originals never change
        // but by the test's own hand.
        for (const auto& [path, word] : step.status) {
            const std::string result = out + "/" + fs::path(path).filename().string();
            // `before` holds versions of the names without a suffix, so it says nothing about WebP
            // results. Steps with extra arguments are therefore left out here and in the next
            // check.
            if (word == "unchanged" && step.extra.empty()) {
                EXPECT_EQ(FileVersion(result), before[path]) << path;
            }
            if (word == "compressed" && step.extra.empty()) {
                // Compares versions and not contents: compressing the same bytes again may give
                // the same result, but it is a newly written file. For a result deleted in the
                // step, the earlier version is {0, -1}.
                EXPECT_NE(FileVersion(result), before[path]) << path;
            }
            // The GIF is left out because one of the steps edits it on purpose, so the bytes from
            // Pictures() no longer hold for it.
            if (path != gif) {
                EXPECT_EQ(t::ReadFile(path), files.at(path)) << path;
            }
        }
        // Holds in the WebP steps too, as their results lie beside this file under another name.
        // FF D8 is the marker that every JPEG file starts with.
        EXPECT_EQ(t::ReadFile(out + "/photo.jpg").substr(0, 2), "\xff\xd8");
        if (step.status.at(png) == "failed") {
            EXPECT_EQ(t::ReadFile(out + "/photo.png"), userEdit) << "a user's file was replaced";
        }
    }
}

// A quality target is part of the option a known result was made with: the same target finds
// it, another target or none makes it again.
TEST_F(Cli, KnownResultsKeepTheirQualityTarget) {
    Pictures();
    const std::string jpg = images_.Sub("pics/photo.jpg"), out = images_.Sub("out");
    struct Step {
        std::vector<std::string> extra;
        bool unchanged;
    };
    // Every step is judged against what the one before left at the same output path. The fifth run
    // repeats the fourth without a target and is unchanged, while the last asks for a target where
    // the recorded result has none.
    const std::vector<Step> steps = {
        {{"--quality", "low"}, false},
        {{"--quality", "low"}, true},
        {{"--quality", "high"}, false},
        {{}, false},
        {{}, true},
        {{"--distance", "3"}, false},
    };
    for (const Step& step : steps) {
        std::vector<std::string> args = {"--json", "compress", jpg, "--out", out};
        args.insert(args.end(), step.extra.begin(), step.extra.end());
        SCOPED_TRACE(testing::PrintToString(args));
        CliRun r = Own(args);
        std::string status;
        for (const json::object& o : JsonLines(r.out))
            if (o.at("event") == "done") status = o.at("status").as_string();
        if (step.unchanged) {
            EXPECT_EQ(status, "unchanged") << r.out << r.err;
        } else {
            // Making a picture again may end without a smaller result, which is reported as
            // "kept". Both words show that the known result was not taken, and that is all the
            // step wants to know.
            EXPECT_TRUE(status == "compressed" || status == "kept") << r.out << r.err;
        }
    }
}

// Each case pairs one wrong call with a piece of the sentence expected on stderr. They share
// status 2, which keeps usage and connection errors apart from status 1 for pictures that failed.
TEST_F(Cli, UsageAndReachErrorsAreSentencesWithStatusTwo) {
    Pictures();
    t::WriteFile(images_.Sub("empty/notes.txt"), "no images here");
    // A regular file where the output path needs a folder: "file/out" cannot be created below it,
    // whatever rights the user running the tests has.
    t::WriteFile(images_.Sub("file"), "x");
    // A port that was just found free, with no server started on it by this test, so connecting to
    // it is expected to fail.
    const int closedPort = t::PickFreePort();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"compress", images_.Sub("nothing")},
         "vorlin: " + images_.Sub("nothing") + " does not exist. Check the path."},
        {{"compress", images_.Sub("empty")},
         "vorlin: no images (.png, .jpg, .jpeg or .gif files) found in " + images_.Sub("empty")},
        {{"list", images_.Sub("empty/notes.txt")},
         "skipping " + images_.Sub("empty/notes.txt") + ": only .png, .jpg, .jpeg and .gif"},
        {{"compress", images_.Sub("pics"), "--out", images_.Sub("file/out")},
         "vorlin: cannot create the output folder " + images_.Sub("file/out") + ": "},
        {{"--server", "http://127.0.0.1:" + std::to_string(closedPort), "list"},
         "vorlin: cannot reach the server at http://127.0.0.1:" + std::to_string(closedPort)},
        {{"--server", "https://127.0.0.1:1", "list"}, "is not an http URL"},
        {{"thumbnail", images_.Sub("pics"), "-o", images_.Sub("t.png")},
         "is not an image file; thumbnail takes one"},
        {{"compress"}, "vorlin: PATH is required"},
        {{"compress", images_.Sub("pics"), "--format", "bmp"}, "unknown format \"bmp\""},
        {{"frobnicate"}, "vorlin: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CliRun r = Own(c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    }
}

TEST_F(Cli, FailedImagesGiveStatusOneAndImagesKeptAsTheyWereDoNot) {
    // A stand-in for gifsicle writing a larger result: the original is kept.
    t::TempDir fakeTools;
    t::WriteExecutable(fakeTools.Sub("gifsicle"), R"(#!/bin/sh
while [ $# -gt 0 ]; do if [ "$1" = "-o" ]; then out="$2"; fi; shift; done
head -c 100000 /dev/zero > "$out"
)");
    // The text is 24 bytes long, and the expected failure line quotes that size. Whoever changes
    // the text must change the "24 bytes" below with it.
    t::WriteFile(images_.Sub("mixed/damaged.png"), "this is not a PNG at all");
    t::WriteFile(images_.Sub("mixed/photo.png"), t::MakePhotoPng(120, 90, false));
    t::WriteFile(images_.Sub("kept/anim.gif"), t::MakeGif(48, 32, 1));
    struct Case {
        std::string tools, folder;
        int status;
        std::vector<std::string> lines;
    };
    // In the first case one damaged picture decides the status although the other one is
    // compressed. In the second nothing is compressed at all, yet the status is 0, because keeping
    // an original is not a failure.
    const std::vector<Case> cases = {
        {tools_,
         "mixed",
         1,
         {"failed      " + images_.Sub("mixed/damaged.png") +
              "  24 bytes: the optimiser could not compress it: format not supported",
          "compressed  " + images_.Sub("mixed/photo.png"), "1 compressed, 0 kept, 1 failed"}},
        {fakeTools.path().string(),
         "kept",
         0,
         {"kept        " + images_.Sub("kept/anim.gif"), "no smaller result, original kept",
          "0 compressed, 1 kept, 0 failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // Calls Vorlin() directly because the tool folder differs by case; Own() would put the
        // real one in front.
        CliRun r = Vorlin({"--bin-dir", c.tools, "compress", images_.Sub(c.folder), "--out",
                           images_.Sub("out-" + c.folder)},
                          Env());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& l : c.lines) EXPECT_TRUE(Contains(r.out, l)) << l << "\n" << r.out;
    }
}

TEST_F(Cli, OwnServerGetsAFreshTokenThroughItsEnvironmentOnly) {
    // A stand-in for gifsicle, run by the server, records what the server was started with.
    t::TempDir fakeTools, record;
    // To the script, $PPID is the server that started it. Entries under /proc are separated by NUL
    // bytes, which tr turns into lines so the test can search them. The exit status 1 makes the
    // picture fail, hence the expected status 1 of the run.
    t::WriteExecutable(fakeTools.Sub("gifsicle"), R"(#!/bin/sh
tr '\0' '\n' < /proc/$PPID/environ > "$RECORD_DIR/environ"
tr '\0' '\n' < /proc/$PPID/cmdline > "$RECORD_DIR/cmdline"
exit 1
)");
    t::WriteFile(images_.Sub("one/a.gif"), t::MakeGif(48, 32, 1));
    t::EnvChanges env = Env();
    env["RECORD_DIR"] = record.path().string();
    env["vorlin_token"] = "inherited-token";  // meant for another server: not passed on
    // Two runs, because "fresh" can be seen only by comparing: a token that was fixed or stored in
    // the cache would pass every check inside the loop.
    std::string tokens[2];
    for (std::string& token : tokens) {
        CliRun r = Vorlin({"--bin-dir", fakeTools.path().string(), "compress", images_.Sub("one"),
                           "--out", images_.Sub("out")},
                          env);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string environ = t::ReadFile(record.Sub("environ"));
        // The newline in front ties the match to the start of an entry, so a longer variable name
        // that ends in the same letters is not taken for it.
        const size_t at = environ.find("\nvorlin_token=");
        ASSERT_NE(at, std::string::npos) << environ;
        // The searched text is 14 characters long: the newline, 12 for the name and the "=". With
        // a match at 100 the value starts at 114, and if the next newline is at 178 the token has
        // 178 - 100 - 14 = 64 characters. Searching from `at` + 1 steps over the newline that was
        // just matched.
        token = environ.substr(at + 14, environ.find('\n', at + 1) - at - 14);
        EXPECT_EQ(token.size(), 64u) << token;
        // Only lower-case hex digits may occur, which also rules out the inherited value set
        // above.
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        // The command line of a process can commonly be read by other users of the machine through
        // /proc, so the token must not be there. The checks below extend this to vorlin's output
        // and to the log in the cache.
        EXPECT_FALSE(Contains(t::ReadFile(record.Sub("cmdline")), token));
        EXPECT_FALSE(Contains(r.out + r.err, token));
        EXPECT_FALSE(Contains(t::ReadFile(cache_.Sub("vorlin/server.log")), token));
    }
    EXPECT_NE(tokens[0], tokens[1]);
}

TEST_F(Cli, RunningServerWithATokenNeedsVorlinToken) {
    const std::string token = "5d41402abc4b2a76b9719d911017c5925d41402abc4b2a76b9719d911017c592";
    t::TempDir serverCache;
    const int port = t::PickFreePort();
    t::ServerProcess server(kServer,
                            {"-port", std::to_string(port), "-binDir", tools_, "-cacheDir",
                             serverCache.path().string()},
                            {{"vorlin_host", std::nullopt}, {"vorlin_token", token}});
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::optional<std::string> token;
        int status;
        std::string says;
    };
    // A missing and a wrong token lead to the same advice. The last case has no text to look for:
    // an empty string is contained in any output, so only its status counts.
    const Case cases[] = {
        {std::nullopt, 2, "set VORLIN_TOKEN"},
        {"wrong", 2, "set VORLIN_TOKEN"},
        {token, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token.value_or("no token"));
        t::EnvChanges env = Env();
        // The user's variable is VORLIN_TOKEN, while the server reads vorlin_token. An empty
        // optional stands for a run without a token.
        env["VORLIN_TOKEN"] = c.token;
        CliRun r = Vorlin({"--server", url, "list"}, env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    }
}

TEST_F(Cli, JsonGivesOneParsableObjectPerEventAndASummary) {
    const auto files = Pictures();
    // The text is 10 bytes long, which is the originalSize its done-line must report below.
    t::WriteFile(images_.Sub("pics/damaged.jpg"), "not a JPEG");
    CliRun r = Own({"--json", "compress", images_.Sub("pics"), "--out", images_.Sub("out")});
    EXPECT_EQ(r.status, 1) << r.err;
    std::map<std::string, std::string> startedPath, status;
    std::optional<json::object> summary;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        boost::system::error_code ec;
        json::value v = json::parse(line, ec);
        ASSERT_FALSE(ec) << "not one JSON object";
        const json::object& o = v.as_object();
        const std::string event(o.at("event").as_string());
        // Once a summary was read, any further line fails the test here, so the summary is
        // required to be the last one.
        ASSERT_FALSE(summary) << "a line after the summary";
        if (event == "start") {
            startedPath[std::string(o.at("id").as_string())] = o.at("path").as_string();
        } else if (event == "done") {
            const std::string path(o.at("path").as_string());
            // emplace() refuses a path that is already present, so a second done-line for one
            // picture fails. Plain assignment would hide it.
            ASSERT_TRUE(status.emplace(path, o.at("status").as_string()).second) << "twice";
            if (path.ends_with("damaged.jpg")) {
                EXPECT_EQ(o.at("error").as_string(), "COMPRESS_FAILED");
                // Why, from the log of the server vorlin started.
                EXPECT_EQ(o.at("cause").as_string(), "format not supported");
                EXPECT_EQ(o.at("reason").as_string(),
                          "the optimiser could not compress it: format not supported");
                EXPECT_EQ(o.at("originalSize").as_int64(), 10);
            } else {
                EXPECT_EQ(o.at("originalSize").as_int64(), files.at(path).size());
                EXPECT_LT(o.at("compressedSize").as_int64(), files.at(path).size());
            }
        } else {
            // Whatever is neither a start nor a done-line must be the summary, so a new kind of
            // event in this output has to be added to the test.
            ASSERT_EQ(event, "summary");
            summary = o;
        }
    }
    // The map is keyed by id, so four entries mean four different ids: three good pictures and the
    // damaged one, which is announced as well although it fails.
    EXPECT_EQ(startedPath.size(), 4u);
    EXPECT_EQ(status.size(), 4u);
    for (const auto& [path, original] : files) EXPECT_EQ(status[path], "compressed") << path;
    EXPECT_EQ(status[images_.Sub("pics/damaged.jpg")], "failed");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->at("images").as_int64(), 4);
    EXPECT_EQ(summary->at("compressed").as_int64(), 3);
    EXPECT_EQ(summary->at("failed").as_int64(), 1);
    // The saving is checked against the summary's own two sizes. The damaged picture must count in
    // both sums or in neither for this to agree with what was really saved.
    EXPECT_EQ(summary->at("saved").as_int64(),
              summary->at("originalSize").as_int64() - summary->at("finalSize").as_int64());
}

// --measure: each compressed image's distance in the table's Quality column and in --json's
// done-lines; without it neither.
TEST_F(Cli, MeasureShowsEachResultsDistanceOnlyWhenAsked) {
    Pictures();
    for (bool measure : {false, true}) {
        SCOPED_TRACE(measure ? "measured" : "not measured");
        // The two rounds write to separate folders. In a shared one the second round would meet
        // the results of the first and report them as known instead of compressing them.
        const std::string out = images_.Sub(measure ? "measured" : "plain");
        std::vector<std::string> args = {"--json", "compress", images_.Sub("pics"), "--out", out};
        if (measure) args.push_back("--measure");
        CliRun r = Own(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int done = 0;
        for (const json::object& o : JsonLines(r.out)) {
            if (o.at("event").as_string() != "done") continue;
            ++done;
            const std::string line = json::serialize(o);
            ASSERT_EQ(o.contains("distance"), measure) << line;
            if (!measure) continue;
            // to_number() takes integers as well as fractions, so a distance written as a plain 0
            // is accepted, where as_double() would throw.
            const double distance = o.at("distance").to_number<double>();
            EXPECT_GE(distance, 0.0) << line;
            EXPECT_LT(distance, 10.0) << line;
        }
        EXPECT_EQ(done, 3);
    }
    // The table is shown on a terminal only, so these two runs replace the pipe by one. They too
    // get output folders of their own, so that the pictures are compressed anew.
    CliRun table =
        Own({"compress", images_.Sub("pics"), "--out", images_.Sub("table"), "--measure"},
            t::StdoutKind::Terminal);
    ASSERT_EQ(table.status, 0) << table.out << table.err;
    EXPECT_TRUE(Contains(table.out, "After  Saved  Quality  Image\n")) << table.out;
    CliRun plain = Own({"compress", images_.Sub("pics"), "--out", images_.Sub("table2")},
                       t::StdoutKind::Terminal);
    EXPECT_FALSE(Contains(plain.out, "Quality")) << plain.out;
}

// --quality NAME and --distance D: the quality target; each done-line's distance is within it,
// and the table shows it as --measure does. Values outside the names or (0, 25], or both
// options at once, are usage errors.
TEST_F(Cli, QualityTargetKeepsEachResultWithinIt) {
    Pictures();
    struct Case {
        std::vector<std::string> option;
        double target;
    };
    // The numbers beside the names are the limits the names stand for, so this table also fixes
    // their meaning: a high quality is a small distance.
    const Case cases[] = {
        {{"--quality", "high"}, 1.0}, {{"--quality", "low"}, 3.0}, {{"--distance", "2.5"}, 2.5}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option[0] + " " + c.option[1]);
        const std::string out = images_.Sub("q" + std::to_string(++n));
        std::vector<std::string> args = {"--json", "compress", images_.Sub("pics"), "--out", out};
        args.insert(args.end(), c.option.begin(), c.option.end());
        CliRun r = Own(args);
        // Status 1 is allowed because a picture may fail to meet a strict target. Status 2 would
        // mean that the option itself was refused.
        ASSERT_LE(r.status, 1) << r.out << r.err;
        int measured = 0;
        for (const json::object& o : JsonLines(r.out)) {
            if (o.at("event").as_string() != "done" || o.at("status").as_string() != "compressed")
                continue;
            ASSERT_TRUE(o.contains("distance")) << json::serialize(o);
            EXPECT_LE(o.at("distance").to_number<double>(), c.target) << json::serialize(o);
            ++measured;
        }
        // Pictures that were not compressed are skipped above, so without this check a run that
        // compressed nothing would pass without a single distance compared.
        EXPECT_GE(measured, 1) << r.out;
    }
    CliRun table =
        Own({"compress", images_.Sub("pics"), "--out", images_.Sub("table"), "--quality", "medium"},
            t::StdoutKind::Terminal);
    ASSERT_LE(table.status, 1) << table.out << table.err;
    EXPECT_TRUE(Contains(table.out, "After  Saved  Quality  Image\n")) << table.out;

    // The first element spells out its type because the type of the whole list is deduced from it;
    // the others can then be plain braces.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--quality", "best"},
                                                {"--distance", "0"},
                                                {"--distance", "26"},
                                                {"--distance", "x"},
                                                {"--quality", "high", "--distance", "1"}}) {
        std::vector<std::string> args = {"compress", images_.Sub("pics")};
        args.insert(args.end(), bad.begin(), bad.end());
        CliRun r = Own(args);
        EXPECT_EQ(r.status, 2) << bad[0] << " " << bad[1] << "\n" << r.out << r.err;
    }
}

TEST_F(Cli, OnATerminalTheProgressLineIsRedrawnThenATableAndTheTotal) {
    Pictures();
    CliRun r = Own({"compress", images_.Sub("pics"), "--out", images_.Sub("out")},
                   t::StdoutKind::Terminal);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Drawn when the images are queued and once more with the final count, each time over the
    // line before.
    const size_t first = r.out.find("\r[0/3]   0%  saved 0 B  0:");
    // The carriage return takes the cursor back to the start of the line, so each state of the
    // progress overwrites the one before. The search includes it to prove the redrawing and not
    // just the text.
    const size_t last = r.out.find("\r[3/3] 100%  saved ");
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(last, std::string::npos) << r.out;
    EXPECT_LT(first, last);
    const std::string rest = r.out.substr(last);
    const size_t table = rest.find("Before");
    ASSERT_NE(table, std::string::npos) << rest;
    // No newline may stand between the final progress and the table's heading. One would mean that
    // the progress line was left on the screen with the table below it.
    EXPECT_EQ(rest.substr(0, table).find('\n'), std::string::npos) << "the line was not cleared";
    EXPECT_TRUE(Contains(rest, "After  Saved  Image\n")) << rest;
    for (const char* name : {"pics/photo.jpg", "pics/photo.png", "pics/sub/anim.gif"}) {
        EXPECT_TRUE(Contains(rest, name)) << name;
    }
    EXPECT_TRUE(Contains(rest, "\nTotal: 3 images, 3 compressed, 0 kept, 0 failed;")) << rest;
}

TEST_F(Cli, InterruptEndsItsOwnServerAndToolsAndSaysHowFarItGot) {
    t::TempDir fakeTools;
    const std::string pids = fakeTools.Sub("pids");
    // The script notes its parent, which is the server, and itself. Because exec replaces the
    // shell without a new process, the noted pid is that of the sleeping tool, and the check at
    // the end looks at the right process.
    t::WriteExecutable(fakeTools.Sub("gifsicle"),
                       "#!/bin/sh\necho \"$PPID $$\" >> " + pids + "\nexec sleep 120\n");
    t::WriteFile(images_.Sub("slow/a.gif"), t::MakeGif(16, 16, 1));
    t::WriteFile(images_.Sub("slow/b.gif"), t::MakeGif(16, 16, 1));
    t::ServerProcess cli(kCli,
                         {"--bin-dir", fakeTools.path().string(), "--json", "compress",
                          images_.Sub("slow"), "--out", images_.Sub("out")},
                         Env());
    ASSERT_TRUE(cli.WaitStdout("\"event\":\"start\"", 60s)) << cli.Stderr();
    // The start is announced before the tool runs: wait for the tool to say it runs.
    for (int i = 0; i < 6000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(10ms);
    // Without a running tool the interrupt would come too early to show that tools are ended as
    // well, and there would be no pids to read.
    ASSERT_TRUE(fs::exists(pids));
    ::kill(cli.pid(), SIGINT);
    // The exit status follows the shell's convention for a signal, 128 plus its number, which is
    // 130 for SIGINT.
    EXPECT_EQ(cli.WaitExit(60s), 128 + SIGINT);
    cli.DrainOutput();
    EXPECT_TRUE(Contains(cli.Stdout(), R"("event":"interrupted")")) << cli.Stdout();
    EXPECT_TRUE(Contains(cli.Stdout(), R"("done":0,"queued":2)")) << cli.Stdout();

    std::ifstream in(pids);
    pid_t serverPid = 0, toolPid = 0;
    // Reads the first pair only. Both pictures may have started a tool, in which case the file
    // holds a second line with the same server pid.
    ASSERT_TRUE(in >> serverPid >> toolPid);
    EXPECT_TRUE(Gone(serverPid)) << "the server outlived vorlin";
    EXPECT_TRUE(Gone(toolPid)) << "a tool outlived vorlin";
}

TEST_F(Cli, AServerThatDoesNotStartIsAClearErrorAndIsEnded) {
    Pictures();
    // vorlin finds the server beside itself: a copy of vorlin beside a stand-in.
    t::TempDir install;
    // The copy is what matters here: a vorlin at its usual place would find the real server beside
    // it, so it is put into a folder where the test writes the server.
    const std::string cli = install.Sub("bin/vorlin");
    fs::create_directories(install.Sub("bin"));
    fs::create_directories(install.Sub("tools"));
    fs::copy_file(kCli, cli);
    const std::string pid = install.Sub("pid");
    struct Case {
        std::string script, message;
    };
    const std::vector<Case> cases = {
        {"#!/bin/sh\necho 'listen tcp: address already in use' >&2\nexit 2\n",
         "vorlin: vorlin-server stopped at start with exit status 2: listen tcp: address "
         "already in use (its log: " +
             cache_.Sub("vorlin/server.log") + ")."},
        {"#!/bin/sh\necho $$ > " + pid + "\nexec sleep 120\n",
         "vorlin: vorlin-server did not answer within 10 s of its start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        t::WriteExecutable(install.Sub("bin/vorlin-server"), c.script);
        CliRun r = Vorlin({"list", images_.Sub("pics")}, Env(), t::StdoutKind::Pipe, cli);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    }
    std::ifstream in(pid);
    pid_t hung = 0;
    ASSERT_TRUE(in >> hung);
    // Giving up on the server is not enough: the process that did not answer must have been ended
    // too, or it would stay behind for its 120 seconds.
    EXPECT_TRUE(Gone(hung));
}

TEST_F(Cli, ThumbnailWritesAPngThatFitsTheBox) {
    t::WriteFile(images_.Sub("big.png"), t::MakePhotoPng(800, 600, false));
    t::WriteFile(images_.Sub("damaged.jpg"), "\xFF\xD8\xFF not really");
    const std::string file = images_.Sub("thumb.png");
    CliRun r = Own({"thumbnail", images_.Sub("big.png"), "-o", file});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = t::ReadFile(file);
    // Guards the two reads below, which do not check bounds and reach up to byte 23.
    ASSERT_GT(png.size(), 24u);
    // A PNG starts with an 8-byte signature, then the header chunk's length and type of 4 bytes
    // each, so the width is at 16 and the height at 20. 800x600 comes out as 400x300, with its 4:3
    // proportions kept.
    EXPECT_EQ(BigEndian32(png, 16), 400u);
    EXPECT_EQ(BigEndian32(png, 20), 300u);
    EXPECT_TRUE(t::DecodeSample(png).ok);
    EXPECT_TRUE(Contains(r.out, "Wrote " + file + " (400x300, ")) << r.out;

    CliRun toStdout = Own({"thumbnail", images_.Sub("big.png"), "-o", "-"});
    EXPECT_EQ(toStdout.status, 0);
    // The bytes equal those of the file, so nothing else, such as the "Wrote" line, may go to
    // stdout when the picture itself does.
    EXPECT_EQ(toStdout.out, png);

    CliRun damaged = Own({"thumbnail", images_.Sub("damaged.jpg"), "-o", images_.Sub("d.png")});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(Contains(damaged.err, "cannot make a thumbnail of")) << damaged.err;
    // A thumbnail that could not be made must leave nothing under the output name.
    EXPECT_FALSE(fs::exists(images_.Sub("d.png")));
}

// The cache's owner file once it names `pid` (written once the server listens).
bool WaitOwnerFile(const std::string& cacheDir, pid_t pid) {
    // The comma belongs to the mark: without it, waiting for pid 12 would also accept a file that
    // names pid 123.
    const std::string mark = "{\"pid\":" + std::to_string(pid) + ",";
    for (int i = 0; i < 2000; ++i) {
        // The file is opened anew in each round, since it may not exist yet, may be half written
        // or may still name an earlier owner. The rounds add up to at least 20 seconds.
        std::ifstream in(cacheDir + "/server.json");
        std::string text;
        if (std::getline(in, text) && text.starts_with(mark)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(Cli, JoinsTheServerThatOwnsItsCacheAndLeavesItRunning) {
    const auto files = Pictures();
    const std::string dir = images_.Sub("pics");
    // A server on the cache vorlin would use (XDG_CACHE_HOME/vorlin), with a token of its own.
    const std::string cacheDir = cache_.Sub("vorlin");
    const std::string token = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
    const int port = t::PickFreePort();
    t::ServerProcess server(
        kServer, {"-port", std::to_string(port), "-binDir", tools_, "-cacheDir", cacheDir},
        {{"vorlin_host", std::nullopt}, {"vorlin_token", token}});
    ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
    // Listening is not enough: a vorlin started before the owner file names this server could not
    // know of it and would start one of its own, and the test would then check the wrong case.
    ASSERT_TRUE(WaitOwnerFile(cacheDir, server.pid()));
    EXPECT_EQ(fs::status(cacheDir + "/server.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const std::string joined = "vorlin: using the server already running on this cache (pid " +
                               std::to_string(server.pid()) + ").\n";
    // Env() passes no token although this server demands one. The run can succeed only if vorlin
    // finds out both the address and the token from the cache.
    CliRun compress = Own({"compress", dir});
    ASSERT_EQ(compress.status, 0) << compress.out << compress.err;
    // An exact comparison, so that the note about joining is the single thing said on stderr. The
    // restore below must say the same again.
    EXPECT_EQ(compress.err, joined);
    EXPECT_TRUE(Contains(compress.out, "Total: 3 images, 3 compressed, 0 kept, 0 failed;"))
        << compress.out;
    // The requests reached that server: its access log, its console and its listing show them
    // (the include queued the compressions), and no other server was started (one would have
    // left its log in the cache).
    EXPECT_TRUE(server.WaitStdout("  POST \x1b[0m    /include\n")) << server.Stdout();
    for (const auto& [path, original] : files)
        EXPECT_TRUE(server.WaitStdout("[task] compress >>> " + path + " ")) << server.Stdout();
    std::optional<t::HttpReply> listing =
        t::Request(port, "GET", "/images", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(listing);
    for (const auto& [path, original] : files) {
        EXPECT_TRUE(Contains(listing->body, "\"path\":\"" + path + "\"")) << listing->body;
        EXPECT_LT(t::ReadFile(path).size(), original.size()) << path;
    }
    EXPECT_FALSE(fs::exists(cacheDir + "/server.log"));
    // It was not ours to end.
    EXPECT_FALSE(server.WaitExit(0ms));
    EXPECT_TRUE(WaitOwnerFile(cacheDir, server.pid()));

    CliRun restore = Own({"restore", dir});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(restore.err, joined);
    for (const auto& [path, original] : files) EXPECT_EQ(t::ReadFile(path), original) << path;
    EXPECT_EQ(server.Stdout().find(token), std::string::npos);
}

TEST_F(Cli, WhenTheServerItJoinedEndsItGoesOnWithItsOwn) {
    // The joined server's gifsicle never finishes: vorlin is mid-run when that server ends.
    t::TempDir fakeTools;
    const std::string running = fakeTools.Sub("running"), release = fakeTools.Sub("release");
    t::WriteExecutable(fakeTools.Sub("gifsicle"), "#!/bin/sh\ntouch " + running +
                                                      "\nwhile [ ! -e " + release +
                                                      " ]; do sleep 0.1; done\nexit 1\n");
    struct ReleaseTools {
        std::string file;
        ~ReleaseTools() { t::WriteFile(file, ""); }
    } releaseTools{release};
    std::map<std::string, std::string> files;
    for (const char* name : {"a.gif", "b.gif", "c.gif"}) {
        files[images_.Sub(std::string("slow/") + name)] = t::MakeGif(96, 64, 2);
        t::WriteFile(images_.Sub(std::string("slow/") + name),
                     files[images_.Sub(std::string("slow/") + name)]);
    }
    const std::string cacheDir = cache_.Sub("vorlin");
    const int port = t::PickFreePort();
    auto server = std::make_unique<t::ServerProcess>(
        kServer,
        std::vector<std::string>{"-port", std::to_string(port), "-binDir",
                                 fakeTools.path().string(), "-cacheDir", cacheDir},
        t::EnvChanges{{"vorlin_host", std::nullopt}, {"vorlin_token", std::nullopt}},
        t::StdoutKind::Pipe, true);
    ASSERT_TRUE(server->WaitListening(port)) << server->Stderr();
    ASSERT_TRUE(WaitOwnerFile(cacheDir, server->pid()));
    // The pid is noted because `server` is reset before the message that names it is checked. Its
    // negative value in the kill below addresses a process group, so the server must lead one of
    // its own for its tools to die with it.
    const pid_t first = server->pid();

    t::ServerProcess cli(kCli, {"--bin-dir", tools_, "--json", "compress", images_.Sub("slow")},
                         Env());
    ASSERT_TRUE(cli.WaitStderr("using the server already running on this cache", 60s))
        << cli.Stderr();
    for (int i = 0; i < 6000 && !fs::exists(running); ++i) std::this_thread::sleep_for(10ms);
    // The joined server must be in the middle of a compression when it is killed. If it were idle,
    // there would be no work for vorlin to take up again.
    ASSERT_TRUE(fs::exists(running));
    // The end of the run that owned it: the server and its tools, at once.
    ::kill(-first, SIGKILL);
    EXPECT_EQ(server->WaitExit(60s), 128 + SIGKILL);
    server.reset();

    EXPECT_EQ(cli.WaitExit(180s), 0);
    cli.DrainOutput();
    EXPECT_TRUE(Contains(cli.Stderr(), "vorlin: the server on this cache (pid " +
                                           std::to_string(first) +
                                           ") has ended; going on with another.\n"))
        << cli.Stderr();
    int compressed = 0;
    for (const json::object& o : JsonLines(cli.Stdout())) {
        if (o.at("event").as_string() == "done") {
            EXPECT_EQ(o.at("status").as_string(), "compressed") << json::serialize(o);
            compressed += 1;
        } else if (o.at("event").as_string() == "summary") {
            EXPECT_EQ(o.at("compressed").as_int64(), 3) << json::serialize(o);
        }
    }
    // Three done-lines in all, counted over both servers: a picture that is handed to the second
    // server must be neither missing nor reported twice.
    EXPECT_EQ(compressed, 3) << cli.Stdout();
    for (const auto& [path, original] : files) {
        EXPECT_LT(t::ReadFile(path).size(), original.size()) << path;
        EXPECT_TRUE(t::DecodeSample(t::ReadFile(path)).ok) << path;
    }
    // Its own server has ended with it; a later run restores every original.
    CliRun restore = Own({"restore", images_.Sub("slow")});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_TRUE(Contains(restore.out, "Restored 3 of 3 compressed images.")) << restore.out;
    for (const auto& [path, original] : files) EXPECT_EQ(t::ReadFile(path), original) << path;
}

TEST_F(Cli, TwoRunsStartedTogetherOverOverlappingFoldersLoseNoOriginal) {
    // Three folders of real pictures; one run takes p and q, the other q and r, in place, with
    // the real tools. Each round both start at once, then one restore puts every original back.
    std::map<std::string, std::string> pristine;
    int n = 0;
    for (const char* folder : {"p", "q", "r"}) {
        // `n` goes on counting across the folders, so the 9 rounds give pictures of 9 different
        // sizes: PNG widths run from 120 to 184. No two files are alike, and an original put back
        // under the wrong name would be noticed.
        for (int i = 0; i < 3; ++i, ++n) {
            const std::string base =
                images_.Sub(std::string("set/") + folder + "/" + std::to_string(i));
            pristine[base + ".png"] = t::MakePhotoPng(120 + 8 * n, 90, false);
            pristine[base + ".jpg"] = t::MakeJpeg(120 + 8 * n, 90, 95);
            pristine[base + ".gif"] = t::MakeGif(64 + 4 * n, 48, 2);
        }
    }
    for (const auto& [path, bytes] : pristine) t::WriteFile(path, bytes);
    const auto folder = [&](const char* f) { return images_.Sub(std::string("set/") + f); };

    const int rounds = 3;
    int lost = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        t::ServerProcess a(kCli, {"--bin-dir", tools_, "compress", folder("p"), folder("q")},
                           Env());
        t::ServerProcess b(kCli, {"--bin-dir", tools_, "compress", folder("q"), folder("r")},
                           Env());
        // The order of the two waits does not matter, because both processes are already running:
        // while the first is awaited the second goes on.
        const std::optional<int> sa = a.WaitExit(300s), sb = b.WaitExit(300s);
        a.DrainOutput();
        b.DrainOutput();
        EXPECT_EQ(sa, 0) << a.Stdout() << a.Stderr();
        EXPECT_EQ(sb, 0) << b.Stdout() << b.Stderr();
        int compressed = 0;
        for (const auto& [path, original] : pristine) {
            const std::string now = t::ReadFile(path);
            // A picture that still has its original bytes is not an error here; it just does not
            // count as compressed. What the test insists on is that changed files are smaller and
            // that the restore brings everything back.
            if (now == original) continue;
            ++compressed;
            EXPECT_LT(now.size(), original.size()) << path;
        }
        // Contains() gives a bool, so the sum is the number of runs, 0 to 2, that said it. Who
        // joins whom depends on timing, so the number is printed and not checked.
        const int joined = Contains(a.Stderr(), "using the server already running") +
                           Contains(b.Stderr(), "using the server already running");
        const int movedOn = Contains(a.Stderr(), "going on with another") +
                            Contains(b.Stderr(), "going on with another");

        CliRun restore = Own({"restore", images_.Sub("set")});
        EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
        int roundLost = 0;
        for (const auto& [path, original] : pristine) {
            if (t::ReadFile(path) != original) {
                ++roundLost;
                // Records the failure and goes on, so that one round names each lost picture and
                // the totals printed at the end are complete.
                ADD_FAILURE() << "original lost: " << path;
            }
        }
        lost += roundLost;
        std::cout << "round " << round << ": " << compressed << " of " << pristine.size()
                  << " compressed, " << joined << " run(s) joined the other's server, " << movedOn
                  << " went on after it ended; " << roundLost << " of " << pristine.size()
                  << " originals lost after restore\n";
    }
    std::cout << "in all: " << lost << " of " << rounds * pristine.size() << " originals lost\n";
    EXPECT_EQ(lost, 0);
}

// `text` percent-encoded as the page's address carries a value: every byte but the unreserved
// ones as %XX (written here on its own, to check vorlin's).
std::string Encoded(const std::string& text) {
    std::string out;
    // The bytes are taken as unsigned because isalnum() is undefined for negative values, which a
    // plain char gives for bytes from 0x80 up.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for "%", two digits and the terminating zero. A blank becomes %20 and a "%"
            // becomes %25, so text that already looks encoded, such as %41, comes out as %2541.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The page's address from the first line of `vorlin ui`'s output, once it is there.
std::string PageLine(const t::ServerProcess& cli) {
    // Waiting for the newline makes sure that the address is complete. On a timeout the empty text
    // fails the callers' check for how the line begins.
    if (!cli.WaitStdout("\n", 60s)) return {};
    const std::string out = cli.Stdout();
    return out.substr(0, out.find('\n'));
}

// The port and the token of a page address "http://127.0.0.1:PORT/app/#token=TOKEN&...".
std::pair<int, std::string> PortAndToken(const std::string& address) {
    const size_t colon = address.find(':', 7);
    const int port = std::atoi(address.c_str() + colon + 1);
    const size_t token = address.find("#token=") + 7;
    // When no "&" follows, find() returns npos, and the huge length that results makes substr()
    // take everything up to the end, which is then the token.
    return {port, address.substr(token, address.find('&', token) - token)};
}

// A stand-in browser that records how many arguments it was given and each of them, one a line.
std::string RecordingBrowser(const t::TempDir& dir) {
    // The script writes to a ".part" file and renames it at the end, so once the record exists it
    // is complete and WaitFile() has to look for its existence only.
    const std::string record = dir.Sub("args");
    t::WriteExecutable(dir.Sub("browser"), "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record +
                                               ".part'\nmv '" + record + ".part' '" + record +
                                               "'\n");
    return dir.Sub("browser");
}

bool WaitFile(const std::string& path) {
    for (int i = 0; i < 2000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(path);
}

// The page as a person starts it: its own server with the page on, the paths included, the
// address printed and handed to the browser as one argument, byte for byte; Ctrl-C ends both.
TEST_F(Cli, UiOpensThePageWithItsTokenInTheAddressUntilCtrlC) {
    const auto files = Pictures();
    t::TempDir browser;
    t::EnvChanges env = Env();
    env["BROWSER"] = RecordingBrowser(browser);
    // Full of characters that a shell or an address would treat specially: blanks, "&", quotes, a
    // command substitution, "#" and a percent escape. If one of them is interpreted on the way,
    // the comparisons below fail.
    const std::string out = images_.Sub("odd out & $(touch pwned) 'x' \"y\" #z%41");
    t::ServerProcess cli(kCli,
                         {"--bin-dir", tools_, "ui", images_.Sub("pics"), "--out", out, "--format",
                          "webp", "--keep-dates"},
                         env);
    const std::string line = PageLine(cli);
    ASSERT_TRUE(line.starts_with("Open http://127.0.0.1:")) << line << cli.Stderr();
    const std::string address = line.substr(5);
    const auto [port, token] = PortAndToken(address);
    EXPECT_EQ(token.size(), 64u) << address;
    // The page's defaults follow the token: the folder encoded by the test's own Encoded(), "webp"
    // under the name webp_lossy, and the flag as 1. The whole address is compared, so their order
    // counts too.
    EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(port) + "/app/#token=" + token +
                           "&out=" + Encoded(out) + "&format=webp_lossy&keepDates=1");
    ASSERT_TRUE(WaitFile(browser.Sub("args")));
    // The leading 1 is the number of arguments. Had the address been split at a blank or an "&",
    // the number would differ or the line would be cut.
    EXPECT_EQ(t::ReadFile(browser.Sub("args")), "1\n" + address + "\n");
    EXPECT_TRUE(fs::is_directory(out));
    // Were the folder's name ever run through a shell, the command inside it would leave this file
    // in the working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // The server serves the page and knows the pictures; its other routes want the token.
    std::optional<t::HttpReply> page = t::Request(port, "GET", "/app/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(t::Request(port, "GET", "/images")->status, 401);
    std::optional<t::HttpReply> images =
        t::Request(port, "GET", "/images", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(images);
    for (const auto& [path, bytes] : files) EXPECT_TRUE(Contains(images->body, path)) << path;

    // Read while the server is running, because the pid is needed after it has ended and the owner
    // file belongs to a live server.
    const std::string owner = t::ReadFile(cache_.Sub("vorlin/server.json"));
    const pid_t serverPid = static_cast<pid_t>(json::parse(owner).at("pid").as_int64());
    ::kill(cli.pid(), SIGINT);
    EXPECT_EQ(cli.WaitExit(60s), 128 + SIGINT);
    cli.DrainOutput();
    EXPECT_EQ(cli.Stderr(), "");
    // The address is the whole of stdout, from the start until Ctrl-C, so a script can read it as
    // the single line there is.
    EXPECT_EQ(cli.Stdout(), line + "\n");
    EXPECT_TRUE(Gone(serverPid)) << "the server outlived vorlin ui";
    EXPECT_FALSE(t::Request(port, "GET", "/info"));
}

TEST_F(Cli, UiWithoutABrowserOrWithOneThatDoesNotStart) {
    t::TempDir browser;
    t::EnvChanges env = Env();
    env["BROWSER"] = RecordingBrowser(browser);
    t::ServerProcess quiet(kCli, {"--bin-dir", tools_, "ui", "--no-open"}, env);
    const std::string line = PageLine(quiet);
    ASSERT_TRUE(line.starts_with("Open http://127.0.0.1:")) << line << quiet.Stderr();
    // An "&" in the address would introduce the first default after the token, so its absence
    // shows that none was added.
    EXPECT_FALSE(Contains(line, "&")) << "no defaults asked for";
    ::kill(quiet.pid(), SIGINT);
    EXPECT_EQ(quiet.WaitExit(60s), 128 + SIGINT);
    quiet.DrainOutput();
    EXPECT_EQ(quiet.Stderr(), "");
    // Checked after the run has ended, when a browser started late would have had its chance to
    // leave its record.
    EXPECT_FALSE(fs::exists(browser.Sub("args")));

    env["BROWSER"] = browser.Sub("no-such-browser");
    t::ServerProcess missing(kCli, {"--bin-dir", tools_, "ui"}, env);
    ASSERT_TRUE(PageLine(missing).starts_with("Open http://127.0.0.1:")) << missing.Stderr();
    ASSERT_TRUE(missing.WaitStderr("open the address above yourself.")) << missing.Stderr();
    EXPECT_EQ(missing.Stderr(), "vorlin: cannot start a browser (" +
                                    browser.Sub("no-such-browser") +
                                    ": No such file or directory); open the address above "
                                    "yourself.\n");
    // The page stays usable by hand, so vorlin must still be running at this point and end only by
    // the signal below.
    EXPECT_FALSE(missing.WaitExit(0ms)) << "a browser that does not start ends nothing";
    ::kill(missing.pid(), SIGINT);
    EXPECT_EQ(missing.WaitExit(60s), 128 + SIGINT);
}

// A server vorlin ui does not start must serve the page already: one named with --server, or one
// that owns the cache.
TEST_F(Cli, UiUsesOnlyAServerThatServesThePage) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        bool page;
        int status;
        std::string says;
    };
    // Without the page vorlin ends by itself with status 2. With it the command keeps running
    // until the test interrupts it, so 130 is the regular end there.
    for (const Case& c : {Case{false, 2,
                               "does not serve the page (GET /app/ answered 404). Start "
                               "it with vorlin_ui=1 and an access token (vorlin_token)"},
                          Case{true, 128 + SIGINT, ""}}) {
        SCOPED_TRACE(c.page ? "with the page" : "without the page");
        t::TempDir serverCache;
        const int port = t::PickFreePort();
        t::ServerProcess server(
            kServer,
            {"-port", std::to_string(port), "-binDir", tools_, "-cacheDir",
             serverCache.path().string()},
            {{"vorlin_host", std::nullopt},
             {"vorlin_token", token},
             {"vorlin_ui", c.page ? std::optional<std::string>("1") : std::nullopt}});
        ASSERT_TRUE(server.WaitListening(port)) << server.Stderr();
        const std::string url = "http://127.0.0.1:" + std::to_string(port);
        t::EnvChanges env = Env();
        env["VORLIN_TOKEN"] = token;
        t::ServerProcess cli(kCli, {"--server", url, "ui", "--no-open"}, env);
        if (c.page) {
            // Reading the address first makes sure that vorlin has got as far as serving its user;
            // a signal sent earlier might interrupt its start.
            EXPECT_EQ(PageLine(cli), "Open " + url + "/app/#token=" + token);
            ::kill(cli.pid(), SIGINT);
        }
        EXPECT_EQ(cli.WaitExit(60s), c.status);
        cli.DrainOutput();
        EXPECT_TRUE(Contains(cli.Stderr(), c.says)) << cli.Stderr();
        EXPECT_FALSE(server.WaitExit(0ms)) << "not vorlin's to end";
    }

    // The server that owns the cache, without the page: joined, and refused with a sentence.
    const std::string cacheDir = cache_.Sub("vorlin");
    // The loop's servers had caches of their own and were named by --server. This one sits on the
    // cache vorlin itself would use, so it is found without being named.
    const int port = t::PickFreePort();
    t::ServerProcess owner(
        kServer, {"-port", std::to_string(port), "-binDir", tools_, "-cacheDir", cacheDir},
        {{"vorlin_host", std::nullopt}, {"vorlin_token", token}, {"vorlin_ui", std::nullopt}});
    ASSERT_TRUE(owner.WaitListening(port)) << owner.Stderr();
    ASSERT_TRUE(WaitOwnerFile(cacheDir, owner.pid()));
    CliRun joined = Own({"ui", "--no-open"});
    EXPECT_EQ(joined.status, 2);
    EXPECT_TRUE(Contains(joined.err, "the server already running on this cache (pid " +
                                         std::to_string(owner.pid()) + ") does not serve the page"))
        << joined.err;
    // No address may be printed for a page that is not served, or a user or script would open it
    // in vain.
    EXPECT_EQ(joined.out, "");
}

}  // namespace

namespace {

// The lines of `text` that mention `needle`.
int LinesWith(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    // Counts lines and not occurrences: a line that mentions the text twice adds one.
    int n = 0;
    for (std::string line; std::getline(in, line);) n += Contains(line, needle);
    return n;
}

}  // namespace

// vorlin watch: what is there first, then each new picture as it arrives (a sub-folder made
// later too), a line each, until Ctrl-C, which prints the totals; --keep-dates keeps the
// originals' times on the results.
TEST_F(Cli, WatchCompressesWhatIsThereThenEachNewPictureUntilCtrlC) {
    const auto files = Pictures();
    // 2005-01-01 00:00:00 UTC: far from any time a tool run could give its output.
    const timespec past[2] = {{1104537600, 0}, {1104537600, 0}};
    for (const auto& [path, bytes] : files)
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    t::EnvChanges env = Env();
    env["vorlin_watch_settle_ms"] = "300";
    const std::string dir = images_.Sub("pics");
    t::ServerProcess cli(kCli, {"--bin-dir", tools_, "watch", dir, "--keep-dates"}, env);
    // The late picture is written only after these three were reported. Written earlier, it could
    // be found by the first look at the folder and would prove nothing about watching.
    for (const char* name : {"pics/photo.png", "pics/photo.jpg", "pics/sub/anim.gif"})
        ASSERT_TRUE(cli.WaitStdout(std::string("  ") + images_.Sub(name), 120s))
            << name << "\n"
            << cli.Stdout() << cli.Stderr();
    // The folder "later" does not exist when the watch begins, so the picture is noticed only if
    // new sub-folders are watched as well.
    const std::string late = images_.Sub("pics/later/late.jpg");
    const std::string lateBytes = t::MakeJpeg(200, 150, 95);
    t::WriteFile(late, lateBytes);
    ASSERT_TRUE(cli.WaitStdout("  " + late, 120s)) << cli.Stdout() << cli.Stderr();
    ::kill(cli.pid(), SIGINT);
    EXPECT_EQ(cli.WaitExit(60s), 128 + SIGINT);
    cli.DrainOutput();
    const std::string out = cli.Stdout();
    EXPECT_TRUE(Contains(cli.Stderr(), "vorlin: watching " + dir + "; Ctrl-C stops."))
        << cli.Stderr();
    // One line each, and the totals of all four.
    for (const auto& [path, bytes] : files) EXPECT_EQ(LinesWith(out, "  " + path + "  "), 1) << out;
    // Exactly one line, although the result is written in place and thus is itself a change in a
    // watched folder: vorlin must not take its own output for another new picture.
    EXPECT_EQ(LinesWith(out, "compressed  " + late + "  "), 1) << out;
    EXPECT_TRUE(Contains(out, "Total: 4 images, ")) << out;
    // `files` holds the first three pictures, whose times were set by the test. The late one keeps
    // whatever time its writing gave it and is not compared.
    for (const auto& [path, bytes] : files) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1104537600) << path;
    }
}

// With --json one object per line: the watches, then each picture's start and end, and the
// totals when it is stopped; a file or a missing path is a usage error.
TEST_F(Cli, WatchJsonLinesAndItsUsageErrors) {
    t::WriteFile(images_.Sub("w/a.png"), t::MakePhotoPng(160, 120, false));
    t::EnvChanges env = Env();
    env["vorlin_watch_settle_ms"] = "300";
    t::ServerProcess cli(kCli, {"--bin-dir", tools_, "--json", "watch", images_.Sub("w")}, env);
    // The done-line must be there before the interrupt, as the four lines expected below include
    // the finished picture and its count.
    ASSERT_TRUE(cli.WaitStdout("\"event\":\"done\"", 120s)) << cli.Stdout() << cli.Stderr();
    ::kill(cli.pid(), SIGINT);
    EXPECT_EQ(cli.WaitExit(60s), 128 + SIGINT);
    cli.DrainOutput();
    const std::vector<json::object> lines = JsonLines(cli.Stdout());
    ASSERT_EQ(lines.size(), 4u) << cli.Stdout();
    // Both sides are compared as serialised text, so the order of the fields matters and an
    // additional field would fail as well.
    EXPECT_EQ(json::serialize(lines[0]),
              json::serialize(
                  json::object{{"event", "watching"}, {"id", "1"}, {"path", images_.Sub("w")}}));
    EXPECT_EQ(lines[1].at("event"), "start");
    EXPECT_EQ(lines[2].at("event"), "done");
    EXPECT_EQ(lines[2].at("status"), "compressed");
    EXPECT_EQ(lines[2].at("path").as_string(), images_.Sub("w/a.png"));
    EXPECT_EQ(lines[3].at("event"), "interrupted");
    EXPECT_EQ(lines[3].at("compressed"), 1);

    struct Usage {
        std::string path, sentence;
    };
    // Both are refused before any watching begins: the runs end by themselves with status 2, where
    // a valid folder would keep the command running until a signal.
    const Usage usages[] = {
        {images_.Sub("w/a.png"), "is not a folder; watch takes folders"},
        {images_.Sub("missing"), "does not exist"},
    };
    for (const Usage& u : usages) {
        CliRun r = Own({"watch", u.path});
        EXPECT_EQ(r.status, 2) << u.path;
        EXPECT_TRUE(Contains(r.err, u.sentence)) << r.err;
    }
}
