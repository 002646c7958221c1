/*
 * Checks how a log line is laid out and that lines from several threads stay whole. The layout
 * tests call FormatLine directly and compare exact text, colour codes included. The writing test
 * goes through the public log calls instead, with a capture sink collecting the output in a local
 * string.
 */
#include "vorlin/util/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vorlin::log {
namespace {

TEST(LogLine, LayoutPerLevel) {
    EXPECT_EQ(FormatLine(Level::Info, 3, "hello"),
              "\x1b[34m  INFO\x1b[0m[0003] hello                    \n");
    EXPECT_EQ(FormatLine(Level::Warn, 0, "w"),
              "\x1b[33m  WARN\x1b[0m[0000] w                        \n");
    EXPECT_EQ(FormatLine(Level::Error, 12, "e"),
              "\x1b[31m ERROR\x1b[0m[0012] e                        \n");
    // The 16 characters are 5 for the colour, 6 for the padded level, 4 for the reset and the
    // opening bracket.
    EXPECT_EQ(FormatLine(Level::Debug, 1, "d").substr(0, 16), "\x1b[37m DEBUG\x1b[0m[");
}

TEST(LogLine, PaddingAndWidths) {
    // 5 characters get 20 blanks; 30 are written whole.
    EXPECT_EQ(FormatLine(Level::Info, 0, "12345"),
              "\x1b[34m  INFO\x1b[0m[0000] 12345" + std::string(20, ' ') + "\n");
    std::string thirty(30, 'x');
    EXPECT_EQ(FormatLine(Level::Info, 0, thirty), "\x1b[34m  INFO\x1b[0m[0000] " + thirty + "\n");
    // The seconds field grows past four digits.
    EXPECT_NE(FormatLine(Level::Info, 10000, "m").find("[10000] m"), std::string::npos);
}

TEST(LogWrite, ThresholdAndWholeLines) {
    std::string captured;
    // The sink appends without a lock of its own, so the threads below rely on the logger passing
    // lines on one at a time.
    SetCaptureSink([&](std::string_view s) { captured += s; });
    Init(false);
    Debug("hidden {}", 1);
    Info("shown {}", 2);
    EXPECT_EQ(captured.find("hidden"), std::string::npos);
    EXPECT_NE(captured.find("shown 2"), std::string::npos);

    captured.clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) Info("thread {} line {}", t, i);
        });
    for (auto& th : threads) th.join();
    // The sink refers to a local string, so it is taken out before this function returns, and
    // after the writers have joined.
    SetCaptureSink(nullptr);
    size_t lines = 0;
    for (size_t pos = 0; (pos = captured.find('\n', pos)) != std::string::npos; ++pos) ++lines;
    EXPECT_EQ(lines, 800u);
    // Every line is whole: each starts with the colour sequence.
    for (size_t pos = 0; pos < captured.size();) {
        ASSERT_EQ(captured.compare(pos, 5, "\x1b[34m"), 0) << "torn line at " << pos;
        pos = captured.find('\n', pos) + 1;
    }
}

}  // namespace
}  // namespace vorlin::log
