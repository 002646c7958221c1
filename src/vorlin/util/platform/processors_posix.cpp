/*
 * Counts processors from the affinity mask on Linux, else through the standard library, and there
 * lets a new thread sleep briefly.
 */
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <thread>

#include "vorlin/util/platform/processors.hpp"

namespace vorlin::platform {

unsigned AvailableProcessors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

void SpreadNewThread() {
#ifdef __linux__
    // The shortest sleep: the wake-up is what places the thread.
    const struct timespec shortest { 0, 1 };
    ::nanosleep(&shortest, nullptr);
#endif
}

}  // namespace vorlin::platform
