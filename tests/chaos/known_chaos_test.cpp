// Kills the real server with SIGKILL at random moments while it compresses a folder into an output
// folder with the real tools, round after round, on one cache: records, the index of known
// results and outputs are then cut off wherever the kill lands. A last run must take as known
// only results that are the ones its tools make: each output then equals, byte for byte, what a
// compression of the same original on a fresh cache into an empty folder makes (the tools are
// deterministic), and the originals never change.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "sample_images.hpp"
#include "support/local_server.hpp"
#include "support/real_tools.hpp"
#include "support/temp_dir.hpp"

namespace vorlin::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The body that includes everything under `pics` and compresses it into `out`.
std::string Request(const std::string& pics, const std::string& out) {
    return json::serialize(json::object{{"paths", json::array{json::value(pics)}},
                                        {"option", json::object{{"outputDir", out}}}});
}

// Waits (generously, only against a hang) until no image waits or works; by path, each status
// and, for a failure, its error.
std::map<std::string, std::string> Settle(const LocalServer& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        std::map<std::string, std::string> by;
        bool busy = false;
        const json::value v = json::parse(server.Get("/images?detail=1")->body);
        for (const json::value& f : v.at("files").as_array()) {
            const std::string status(f.at("status").as_string());
            std::string& told = by[std::string(f.at("path").as_string())] = status;
            if (const json::value* error = f.as_object().if_contains("error"))
                told += ": " + std::string(error->as_string());
            busy = busy || status == "waiting" || status == "working" || status == "new";
        }
        if (!busy || std::chrono::steady_clock::now() >= deadline) return by;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(Chaos, KilledServersNeverMakeAKnownResultOfAWrongOne) {
    const std::string tools = RealToolDir();
    TempDir work;
    const std::string pics = work.Sub("pics"), out = work.Sub("out"), cache = work.Sub("cache");
    fs::create_directories(out);
    std::map<std::string, std::string> originals;
    for (int i = 0; i < 24; ++i) {
        const std::string base = pics + "/" + std::to_string(i);
        const std::string bytes = i % 3 == 0   ? MakePhotoPng(96 + i, 72, false)
                                  : i % 3 == 1 ? MakeJpeg(120 + i, 90, 95)
                                               : MakeGif(60 + i, 40, 2);
        const std::string path = base + (i % 3 == 0 ? ".png" : i % 3 == 1 ? ".jpg" : ".gif");
        WriteFile(path, bytes);
        originals[path] = bytes;
    }
    // A picture changed in place, same size, its times put back: only its digest tells.
    const auto change = [&](const std::string& path) {
        const auto times = fs::last_write_time(path);
        std::string& bytes = originals[path];
        bytes[13 + 3 * 10] ^= 0x55;  // a colour of the global palette: still a GIF
        WriteFile(path, bytes);
        fs::last_write_time(path, times);
    };
    {
        // Every result and record there first, so that the changes below meet results to refuse.
        LocalServer first(VORLIN_SERVER_BIN, tools, cache);
        ASSERT_EQ(first.Post("/include?listing=under&compress=1", Request(pics, out))->status, 200);
        for (const auto& [path, status] : Settle(first)) ASSERT_EQ(status, "compressed") << path;
    }
    change(pics + "/2.gif");
    const std::uint64_t seed = static_cast<std::uint64_t>(::getpid());
    std::cout << "seed " << seed << "\n";
    std::mt19937_64 random(seed);
    for (int round = 0; round < 4; ++round) {
        LocalServer server(VORLIN_SERVER_BIN, tools, cache);
        ASSERT_EQ(server.Post("/include?listing=under&compress=1", Request(pics, out))->status,
                  200);
        const int delayMs = static_cast<int>(random() % 1500);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(server.process->pid(), SIGKILL);
        std::cout << "round " << round << ": killed after " << delayMs << " ms\n";
    }
    change(pics + "/5.gif");

    LocalServer last(VORLIN_SERVER_BIN, tools, cache);
    ASSERT_EQ(last.Post("/include?listing=under&compress=1", Request(pics, out))->status, 200);
    // The picture changed since the last kill was compressed again: its old result, whose bytes
    // may well be what the new original makes too, was not taken. (The one changed before the
    // kills may have been made again by one of those servers.)
    const std::string changed = pics + "/5.gif";
    EXPECT_TRUE(last.process->WaitStdout("[task] compress >>> " + changed + " "));
    EXPECT_FALSE(Contains(last.process->Stdout(), "[task] compress === " + changed));
    // A kill between a result's rename and its record leaves a file no record names: a stranger's
    // to every later run, which leaves it alone (it holds the right bytes all the same).
    for (const auto& [path, status] : Settle(last)) {
        if (status == "compressed") continue;
        EXPECT_NE(status.find("already holds another file"), std::string::npos) << path;
    }
    // The same pictures compressed afresh: another cache, an empty folder.
    const std::string again = work.Sub("again");
    fs::create_directories(again);
    LocalServer fresh(VORLIN_SERVER_BIN, tools, work.Sub("fresh-cache"));
    ASSERT_EQ(fresh.Post("/include?listing=under&compress=1", Request(pics, again))->status, 200);
    for (const auto& [path, status] : Settle(fresh)) EXPECT_EQ(status, "compressed") << path;
    for (const auto& [path, bytes] : originals) {
        const std::string name = fs::path(path).filename().string();
        EXPECT_EQ(ReadFile(path), bytes) << "an original changed: " << path;
        ASSERT_TRUE(fs::exists(again + "/" + name)) << name;
        EXPECT_EQ(ReadFile(out + "/" + name), ReadFile(again + "/" + name))
            << "the result taken for " << name << " is not the one its original makes";
    }
}

}  // namespace
}  // namespace vorlin::testing
