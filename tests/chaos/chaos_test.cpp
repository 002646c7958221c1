// The short run of the kill test: the real server and the real tools (tools/assemble), a folder
// of mixed images, a few SIGKILLs at random moments. tests/stress/chaos runs the long one.
#include "chaos.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "support/real_tools.hpp"
#include "support/temp_dir.hpp"

namespace vorlin::testing {
namespace {

using vorlin::testing::RealToolDir;

TEST(Chaos, KilledServersNeverLoseAnOriginal) {
    const std::string tools = RealToolDir();
    for (const char* tool : {"pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle"}) {
        ASSERT_EQ(::access((tools + "/" + tool).c_str(), X_OK), 0)
            << "the real tool directory " << tools << " lacks " << tool
            << ": run scripts/build (or tools/assemble DIR and set VORLIN_TOOLS_DIR)";
    }
    TempDir work;
    ChaosConfig config;
    config.serverBinary = VORLIN_SERVER_BIN;
    config.toolDir = tools;
    config.workDir = work.path().string();
    config.images = 40;
    config.rounds = 4;
    config.maxKillDelayMs = 2500;
    config.seed = static_cast<std::uint64_t>(::getpid());
    std::cout << "seed " << config.seed << "\n";

    const ChaosCounts counts = RunChaos(config, std::cout);
    std::cout << Describe(counts);
    EXPECT_EQ(counts.rounds, 4);
    EXPECT_EQ(counts.killsAlone + counts.killsGroup, 4);
    EXPECT_EQ(counts.lost, 0);
    EXPECT_EQ(counts.restoredAfterRestart, 40);
    EXPECT_EQ(counts.problems, std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlin::testing
