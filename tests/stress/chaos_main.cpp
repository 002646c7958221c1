// The long kill test behind tests/stress/chaos: vorlin-chaos SERVER TOOLS WORKDIR [ROUNDS] [IMAGES]
// [MAX_DELAY_MS] [SEED]. Prints progress and the counts; exits 1 when anything was lost.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "chaos.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s SERVER TOOLS WORKDIR [ROUNDS] [IMAGES] [MAX_DELAY_MS] [SEED]\n",
                     argv[0]);
        return 2;
    }
    vorlin::testing::ChaosConfig config;
    config.serverBinary = argv[1];
    config.toolDir = argv[2];
    config.workDir = argv[3];
    if (argc > 4) config.rounds = std::atoi(argv[4]);
    if (argc > 5) config.images = std::atoi(argv[5]);
    if (argc > 6) config.maxKillDelayMs = std::atoi(argv[6]);
    if (argc > 7) config.seed = std::strtoull(argv[7], nullptr, 10);
    std::cout << "seed: " << config.seed << std::endl;
    const vorlin::testing::ChaosCounts counts = vorlin::testing::RunChaos(config, std::cout);
    std::cout << vorlin::testing::Describe(counts);
    return counts.lost == 0 && counts.problems.empty() ? 0 : 1;
}
