/*
 * Exercises a persistent name-to-record index through its file, where a line is a name, a tab and
 * the record. A typical test puts entries through one KnownIndex, then opens another on the same
 * path, which can answer only from what reached the disk. An empty record stands for none, both
 * when forgetting a name and when asking for an unknown one.
 */
#include "vorlin/task/known_index.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vorlin::task {
namespace {

namespace fs = std::filesystem;
namespace t = vorlin::testing;

// What a fresh index of `file` tells of each name.
std::map<std::string, std::string> Told(const std::string& file,
                                        const std::vector<std::string>& names) {
    // A new index per call, so the answers come from the file; they are copied because the index
    // ends with this function.
    KnownIndex index(file);
    std::map<std::string, std::string> told;
    for (const std::string& name : names) told[name] = std::string(index.Find(name));
    return told;
}

TEST(KnownIndex, TheLatestLineOfANameCountsNowAndAfterwards) {
    t::TempDir dir;
    const std::string file = dir.Sub("index");
    {
        KnownIndex index(file);
        EXPECT_EQ(index.Find("a"), "");  // no file yet
        index.Put("a", R"({"v":1})");
        index.Put("b", R"({"v":2})");
        index.Put("a", R"({"v":3})");
        index.Put("c", R"({"v":4})");
        index.Put("c", "");  // forgotten
        EXPECT_EQ(index.Find("a"), R"({"v":3})");
        EXPECT_EQ(index.Find("b"), R"({"v":2})");
        EXPECT_EQ(index.Find("c"), "");
        // Put after the first Find: told at once, and kept valid beside the older texts.
        const std::string_view b = index.Find("b");
        index.Put("d", R"({"v":5})");
        EXPECT_EQ(index.Find("d"), R"({"v":5})");
        EXPECT_EQ(b, R"({"v":2})");
    }
    const std::map<std::string, std::string> want = {
        {"a", R"({"v":3})"}, {"b", R"({"v":2})"}, {"c", ""}, {"d", R"({"v":5})"}, {"e", ""}};
    EXPECT_EQ(Told(file, {"a", "b", "c", "d", "e"}), want);
}

// Whatever the file holds, the lines that read are told and nothing else; the next line added
// after a line cut short is its own.
TEST(KnownIndex, LinesThatDoNotReadAreSkipped) {
    struct Case {
        const char* what;
        std::string text;
        std::map<std::string, std::string> told;  // after a Put of "n" -> "new"
    };
    // In the first case "b\ttw" has no LF, so b is not told; the Put must end that piece first, or
    // its own line would run on as "b\ttwn\tnew" and n would be lost. A name ends at the first
    // tab, so "a\tx\ty" gives a the record "x\ty". The explicit length 5 keeps the NULs, at which
    // a plain literal would stop.
    const std::vector<Case> cases = {
        {"cut short", "a\tone\nb\ttw", {{"a", "one"}, {"b", ""}, {"n", "new"}}},
        {"no tab", "a\tone\nbtwo\n", {{"a", "one"}, {"btwo", ""}, {"n", "new"}}},
        {"empty name", "\tone\na\ttwo\n", {{"a", "two"}, {"n", "new"}}},
        {"tab in the record", "a\tx\ty\n", {{"a", "x\ty"}, {"n", "new"}}},
        {"empty lines and NULs", std::string("\n\n\0\0\n", 5) + "a\tok\n", {{"a", "ok"}}},
        {"no LF at all", std::string(4096, 'x'), {{"x", ""}, {"n", "new"}}},
        {"only an LF", "\n", {{"n", "new"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        t::TempDir dir;
        const std::string file = dir.Sub("index");
        t::WriteFile(file, c.text);
        {
            KnownIndex index(file);
            index.Put("n", "new");
        }
        std::vector<std::string> names;
        for (const auto& [name, _] : c.told) names.push_back(name);
        std::map<std::string, std::string> want = c.told;
        // The case with NULs does not list n, so it is added here; the others keep theirs.
        want.try_emplace("n", "new");
        names.push_back("n");
        EXPECT_EQ(Told(file, names), want);
    }
}

TEST(KnownIndex, AFileOfMostlyReplacedLinesIsWrittenAgainWithTheLatest) {
    t::TempDir dir;
    const std::string file = dir.Sub("index");
    const std::string record(100, 'r');
    const std::size_t rounds = 3 * KnownIndex::kSpareLines;
    {
        KnownIndex index(file);
        for (std::size_t round = 0; round < rounds; ++round)
            index.Put("name" + std::to_string(round % 10), record + std::to_string(round));
        index.Put("name9", "");
    }
    const auto before = fs::file_size(file);
    std::map<std::string, std::string> want;
    for (std::size_t i = 0; i < 10; ++i) {
        // The last round r with r % 10 == i: were rounds 25, i = 3 would give 24 - 21 % 10 = 23.
        // The unsigned subtraction needs rounds of at least 10.
        const std::size_t last = rounds - 1 - (rounds - 1 - i) % 10;
        want["name" + std::to_string(i)] = i == 9 ? "" : record + std::to_string(last);
    }
    std::vector<std::string> names;
    for (const auto& [name, _] : want) names.push_back(name);
    {
        KnownIndex index(file);
        for (const auto& [name, text] : want) EXPECT_EQ(index.Find(name), text) << name;
        // Only Find has been called on this index, so the rewrite cannot wait for a Put. Nine
        // names still have a record, so about nine lines remain; the bound of a hundredth needs
        // rounds above roughly 900.
        EXPECT_LT(fs::file_size(file), before / 100);
        index.Put("name0", "after");  // written to the new file, not the replaced one
    }
    want["name0"] = "after";
    EXPECT_EQ(Told(file, names), want);
}

TEST(KnownIndex, ALinkIsNeitherReadNorWrittenThrough) {
    t::TempDir dir;
    const std::string elsewhere = dir.Sub("elsewhere");
    t::WriteFile(elsewhere, "a\tplanted\n");
    const std::string file = dir.Sub("index");
    std::error_code ec;
    fs::create_symlink(elsewhere, file, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    KnownIndex index(file);
    EXPECT_EQ(index.Find("a"), "");
    index.Put("b", "mine");
    EXPECT_EQ(t::ReadFile(elsewhere), "a\tplanted\n");
}

TEST(KnownIndex, FindsAndPutsFromManyThreadsAtOnce) {
    t::TempDir dir;
    const std::string file = dir.Sub("index");
    {
        KnownIndex index(file);
        for (int i = 0; i < 100; ++i) index.Put("old" + std::to_string(i), "o");
    }
    // No Find comes before the threads start, so they also compete for the first lookup in a file
    // that already has lines.
    KnownIndex index(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(index.Find("old" + std::to_string(i % 100)), "o");
                // Thread and counter make 800 distinct names, so no Put replaces another's.
                index.Put("new" + std::to_string(t) + "-" + std::to_string(i), "n");
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // The first index is still open here, so the lines must be in the file once the threads are
    // joined, not only after that index is destroyed.
    KnownIndex again(file);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(again.Find("new" + std::to_string(t) + "-" + std::to_string(i)), "n");
}

}  // namespace
}  // namespace vorlin::task
