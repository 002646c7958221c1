// Runs GrepImages over one folder and prints the wall time in seconds and the number of images
// found: "<seconds> <count>".
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vorlin/util/files.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto found = vorlin::util::GrepImages({std::string(argv[1])});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f %zu\n", took.count(), found.size());
    return 0;
}
