// Odd files among the images and what a killed server leaves behind, on the real server binary:
// named pipes, links to devices and very deep folders must never hold the server up, tools end
// with the server, and a killed run's temporary files in the cache go at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/local_server.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vorlin::testing::HttpReply;
using vorlin::testing::ServerProcess;
using vorlin::testing::TempDir;
using vorlin::testing::WriteExecutable;
using vorlin::testing::WriteFile;
namespace fs = std::filesystem;

const std::string kBinary = VORLIN_SERVER_BIN;
// What the format test takes for a GIF; no decoder can read it.
const std::string kGif = "GIF89a" + std::string(100, '\x01');

// Stands in for gifsicle: a 6-byte result.
constexpr const char* kShrinkingGifsicle = R"(#!/bin/sh
out=""
while [ $# -gt 0 ]; do
    if [ "$1" = "-o" ]; then out="$2"; fi
    shift
done
printf 'GIF89a' > "$out"
)";

using Server = vorlin::testing::LocalServer;

// Polls until `done` holds; false after 10 s (only a hang takes that long).
template <typename Done>
bool Eventually(Done done) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
        if (done()) return true;
    return done();
}

// `levels` folders "d" nested below `top`, with `name` in the ones `withImage` says; returns the
// deepest. RemoveChain takes it away bottom up (too deep for a recursive removal within the
// descriptor limit).
template <typename WithImage>
std::string MakeChain(const std::string& top, int levels, const std::string& name,
                      WithImage withImage) {
    std::string folder = top;
    for (int level = 1; level <= levels; ++level) {
        folder += "/d";
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0) << level;
        if (withImage(level)) WriteFile(folder + "/" + name, kGif);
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

// `path` as one segment of a request's path.
std::string Encoded(const std::string& path) {
    std::string out;
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

std::string FolderAtLevel(std::string top, int level) {
    for (int i = 0; i < level; ++i) top += "/d";
    return top;
}

// A named pipe, a link to /dev/zero and a folder 1000 levels deep in an included folder, and a
// registered image that turns into a named pipe: including, listing, thumbnails, originals,
// compressing, restoring and removing all answer, and the pipe and the link are never
// registered. Each request gives up after 10 s, which only a hang reaches.
TEST(OddFiles, PipesDevicesAndDeepFoldersNeverHoldTheServerUp) {
    TempDir tools, cache, pics;
    WriteExecutable(tools.Sub("gifsicle"), kShrinkingGifsicle);
    const std::string dir = pics.path().string();
    WriteFile(dir + "/ok.gif", kGif);
    WriteFile(dir + "/late.gif", kGif);
    ASSERT_EQ(::mkfifo((dir + "/x.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir + "/z.png");
    fs::create_directories(dir + "/deep");
    const std::string deepest = MakeChain(dir + "/deep", 1000, "a.gif",
                                          [](int level) { return level == 3 || level == 1000; });
    const std::string shallow = FolderAtLevel(dir + "/deep", 3) + "/a.gif";

    Server server(kBinary, tools.path().string(), cache.path().string());
    auto included = server.Post("/include", R"({"paths":[")" + dir + R"(",")" + dir +
                                                R"(/x.png",")" + dir + R"(/z.png"]})");
    ASSERT_TRUE(included);
    const std::string listed = R"({"files":[{"id":"1","originalSize":106,"path":")" + shallow +
                               R"("},{"id":"2","originalSize":106,"path":")" + dir +
                               R"(/late.gif"},{"id":"3","originalSize":106,"path":")" + dir +
                               R"(/ok.gif"}]})";
    EXPECT_EQ(included->body, listed);
    EXPECT_TRUE(server.process->WaitStdout("folders deep; not walked"));

    // The registered image becomes a named pipe nobody writes to.
    fs::remove(dir + "/late.gif");
    ASSERT_EQ(::mkfifo((dir + "/late.gif").c_str(), 0600), 0);

    auto images = [&] {
        auto r = server.Get("/images");
        return r ? r->body : std::string("no answer");
    };
    struct Case {
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"/image/2/original", 404},
        {"/image/2/thumbnail", 404},  // no thumbnail, and the original is no file to serve
        {"/image/3/thumbnail", 200},  // undecodable: the original instead
        {"/image/1/original", 200},
        {"/image/" + Encoded(dir + "/x.png") + "/original", 404},
    };
    for (const Case& c : cases) {
        auto r = server.Get(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
        EXPECT_EQ(images(), listed) << c.target;
    }

    auto ack = server.Post("/compress", "{}");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->body, R"({"ack":true})");
    EXPECT_TRUE(server.process->WaitStdout("[task] compress !!! " + dir + "/late.gif"));
    EXPECT_TRUE(Eventually([&] {
        const std::string now = images();
        return now.find(R"("compressedSize":6,"id":"3")") != std::string::npos &&
               now.find(R"("compressedSize":6,"id":"1")") != std::string::npos;
    })) << images();

    for (const char* route : {"/restore", "/remove"}) {
        auto r = server.Post(route, R"({"ids":["1","2","3"]})");
        ASSERT_TRUE(r) << route;
        EXPECT_EQ(r->body, R"({"success":true})") << route;
    }
    EXPECT_EQ(images(), R"({"files":[]})");
    EXPECT_EQ(vorlin::testing::ReadFile(dir + "/ok.gif"), kGif);
    RemoveChain(deepest, dir + "/deep");
}

// The server killed while a tool runs: the tool ends too. This test process takes over orphans
// (a child subreaper), so it sees the tool end and by which signal.
TEST(Orphans, ToolsDieWithTheServer) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir tools, cache, pics;
    const std::string pidFile = tools.Sub("gifsicle.pid");
    // Writes its process ID, then becomes a long sleep in the same process.
    WriteExecutable(tools.Sub("gifsicle"), "#!/bin/sh\necho $$ > '" + pidFile + ".new'\nmv '" +
                                               pidFile + ".new' '" + pidFile +
                                               "'\nexec sleep 120\n");
    WriteFile(pics.Sub("a.gif"), kGif);
    Server server(kBinary, tools.path().string(), cache.path().string());
    ASSERT_TRUE(server.Post("/include", R"({"paths":[")" + pics.Sub("a.gif") + R"("]})"));
    ASSERT_TRUE(server.Post("/compress", "{}"));
    ASSERT_TRUE(Eventually([&] { return fs::exists(pidFile); })) << server.process->Stdout();
    const pid_t tool = std::stoi(vorlin::testing::ReadFile(pidFile));
    ASSERT_GT(tool, 1);

    ASSERT_EQ(::kill(server.process->pid(), SIGKILL), 0);
    EXPECT_EQ(server.process->WaitExit(), 128 + SIGKILL);
    int status = 0;
    const bool ended = Eventually([&] { return ::waitpid(tool, &status, WNOHANG) == tool; });
    if (!ended) {
        ::kill(tool, SIGKILL);
        ::waitpid(tool, &status, 0);
    }
    EXPECT_TRUE(ended) << "the tool outlived the server";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The ID of a process that has ended.
pid_t EndedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Temporary files a killed run left in backup/, backup/.record/ and thumbnail/ go when the next
// server starts; a live writer's stay, and so do backups, and a folder reached through a link is
// not touched.
TEST(StaleTemps, RemovedAtStartWhileALiveWritersStay) {
    TempDir tools, cache, elsewhere;
    const std::string root = cache.path().string();
    const std::string stale = ".vorlin-tmp-" + std::to_string(EndedProcess()) + "-4-0000abcd.png";
    const std::string live = ".vorlin-tmp-" + std::to_string(::getpid()) + "-4-0000abcd.png";
    const std::vector<std::string> folders = {root + "/backup", root + "/backup/.record",
                                              root + "/thumbnail"};
    for (const std::string& folder : folders) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        WriteFile(folder + "/" + stale, "stale");
        WriteFile(folder + "/" + live, "live");
    }
    WriteFile(root + "/backup/%2Fp%2Fa.png", "a backup");
    // Another cache whose backup folder is a link: refused, so nothing in it is removed.
    TempDir linked;
    WriteFile(elsewhere.Sub(stale), "stale");
    fs::create_directory_symlink(elsewhere.path(), linked.Sub("backup"));

    {
        Server server(kBinary, tools.path().string(), root);
        for (const std::string& folder : folders) {
            EXPECT_FALSE(fs::exists(folder + "/" + stale)) << folder;
            EXPECT_TRUE(fs::exists(folder + "/" + live)) << folder;
        }
        EXPECT_TRUE(fs::exists(root + "/backup/%2Fp%2Fa.png"));
        EXPECT_TRUE(server.process->WaitStdout("removed 1 temporaries of ended runs from " + root +
                                               "/backup/.record"));
    }
    Server other(kBinary, tools.path().string(), linked.path().string());
    EXPECT_TRUE(other.process->WaitStdout("/backup not cleaned"));
    EXPECT_TRUE(fs::exists(elsewhere.Sub(stale)));
}

}  // namespace
