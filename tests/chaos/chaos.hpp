#pragma once
// Kills the real server with SIGKILL at random moments while it compresses a folder of real
// images in place with the real tools, round after round, and checks after every kill that no
// original is lost: every file at an image path decodes and is either the original or a result
// whose original is in the cache. A server started afterwards on the same cache must take the
// compressed images over and restore every original byte for byte, with its modification time;
// and after compressing everything again and one more kill, still so.
//
// Shared by the short test in the suite and the long run of tests/stress/chaos.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vorlin::testing {

struct ChaosConfig {
    std::string serverBinary;
    std::string toolDir;
    std::string workDir;  // the image folder and the cache are made below it
    int images = 40;
    int rounds = 4;
    int maxKillDelayMs = 3000;  // each kill comes at a random moment up to this long after the
                                // compression request
    std::uint64_t seed = 1;
};

struct ChaosCounts {
    int rounds = 0;
    int images = 0;
    int killsAlone = 0;  // SIGKILL to the server alone (its running tools live on)
    int killsGroup = 0;  // SIGKILL to its process group (its tools die with it)
    std::vector<int> killMomentsMs;
    int compressedAtKills = 0;     // results found at image paths right after the kills
    int adopted = 0;               // images a restarted server took over as compressed
    int lost = 0;                  // images whose original could no longer be found
    int restoredAfterRestart = 0;  // originals restored byte for byte with their time, at the end
    std::vector<std::string> problems;  // what went wrong, one line each
};

// Runs the whole scenario; progress lines go to `log`.
ChaosCounts RunChaos(const ChaosConfig& config, std::ostream& log);

// The counts as the lines the bench prints.
std::string Describe(const ChaosCounts& counts);

}  // namespace vorlin::testing
