// The long-lived child: a shell script stands in for the server.
#include "vorlin/util/platform/long_lived_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "vorlin/util/platform/process.hpp"

namespace vorlin::platform {
namespace {

using namespace std::chrono_literals;
using vorlin::testing::TempDir;

// The lines a child wrote, as the reader thread hands them over.
class Lines {
  public:
    LongLivedChild::LineSink Sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> Get() {
        std::lock_guard lock(mu_);
        return lines_;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

LongLivedChildSpec Shell(const std::string& script, std::vector<std::string> environment = {}) {
    return {"/bin/sh", {"-c", script}, std::move(environment)};
}

// Waits (generously, only against a hang) until `done` holds.
template <typename F>
bool WaitFor(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gone, or dead and waiting for its new parent to reap it.
bool Ended(long pid) {
    if (ProcessIsGone(pid)) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
}

TEST(LongLivedChild, LinesOfBothOutputsInOrderAndTheExitStatus) {
    Lines lines;
    Result<std::unique_ptr<LongLivedChild>> child = LongLivedChild::Start(
        Shell("echo one; echo two >&2; printf 'crlf\\r\\n'; echo \"$ONLY\"; printf 'no break'; "
              "exit 7",
              {"ONLY=given"}),
        lines.Sink());
    ASSERT_FALSE(child.err) << child.err.Text();
    ASSERT_TRUE(WaitFor([&] { return child.value->Exited().has_value(); }));
    EXPECT_EQ(child.value->Exited(), 7);
    child.value->CatchUp();  // its output has ended
    EXPECT_EQ(lines.Get(), (std::vector<std::string>{"one", "two", "crlf", "given", "no break"}));
    EXPECT_EQ(child.value->Stop(LongLivedChild::kStopGrace), 7);
    EXPECT_EQ(child.value->Exited(), 7);
}

// What the child wrote before it did something else is in the sink once CatchUp returns, while
// the child still runs.
TEST(LongLivedChild, CatchUpDeliversWhatWasWrittenBefore) {
    TempDir dir;
    const std::string marker = dir.Sub("marker");
    Lines lines;
    Result<std::unique_ptr<LongLivedChild>> child = LongLivedChild::Start(
        Shell("i=0; while [ $i -lt 200 ]; do echo \"line $i\"; i=$((i+1)); done; "
              "echo last >&2; : > '" +
              marker + "'; exec sleep 600"),
        lines.Sink());
    ASSERT_FALSE(child.err) << child.err.Text();
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }));
    child.value->CatchUp();
    const std::vector<std::string> got = lines.Get();
    ASSERT_EQ(got.size(), 201u);
    EXPECT_EQ(got.front(), "line 0");
    EXPECT_EQ(got.back(), "last");
    EXPECT_FALSE(child.value->Exited());
}

// Asked first: a child that ends on SIGTERM says goodbye (also when asked without waiting). One
// that ignores it is killed after the grace, with whatever it started.
TEST(LongLivedChild, StopAsksThenEndsTheWholeGroup) {
    TempDir dir;
    // Stop asks and waits; AskToStop asks and returns, the child ends by itself and Stop then
    // only collects it.
    for (const bool askFirst : {false, true}) {
        SCOPED_TRACE(askFirst ? "asked without waiting" : "stopped");
        Lines lines;
        auto child = LongLivedChild::Start(
            Shell("trap 'echo bye; exit 3' TERM; echo up; while :; do sleep 0.05; done"),
            lines.Sink());
        ASSERT_FALSE(child.err) << child.err.Text();
        ASSERT_TRUE(WaitFor([&] { return !lines.Get().empty(); }));
        if (askFirst) {
            child.value->AskToStop();
            ASSERT_TRUE(WaitFor([&] { return child.value->Exited().has_value(); }));
            EXPECT_EQ(child.value->Exited(), 3);
        }
        EXPECT_EQ(child.value->Stop(60s), 3);
        EXPECT_EQ(child.value->Stop(60s), 3) << "idempotent";
        child.value->AskToStop();  // nothing once it has ended
        EXPECT_EQ(child.value->Exited(), 3);
        child.value->CatchUp();
        // The shell may also report its sleep, which the same signal ended.
        const std::vector<std::string> got = lines.Get();
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.front(), "up");
        EXPECT_EQ(got.back(), "bye");
    }
    {
        const std::string pidFile = dir.Sub("grandchild");
        Lines lines;
        auto child = LongLivedChild::Start(
            Shell("trap '' TERM; sleep 600 & echo $! > '" + pidFile + "'; echo up; wait"),
            lines.Sink());
        ASSERT_FALSE(child.err) << child.err.Text();
        ASSERT_TRUE(WaitFor([&] { return !lines.Get().empty(); }));
        long grandchild = 0;
        std::ifstream(pidFile) >> grandchild;
        ASSERT_GT(grandchild, 0);
        EXPECT_EQ(child.value->Stop(100ms), 128 + SIGKILL);
        EXPECT_TRUE(WaitFor([&] { return Ended(grandchild); })) << "what it started ends with it";
    }
}

TEST(LongLivedChild, AMissingExecutableIsAnErrorNamingIt) {
    TempDir dir;
    Lines lines;
    auto child = LongLivedChild::Start({dir.Sub("nothing"), {}, {}}, lines.Sink());
    ASSERT_TRUE(child.err);
    EXPECT_EQ(child.err.Text(), dir.Sub("nothing") + ": No such file or directory");
}

}  // namespace
}  // namespace vorlin::platform
