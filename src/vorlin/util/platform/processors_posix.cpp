/*
 * Counts the processors in the Linux affinity mask, else takes the hardware count.
 */
#include <sched.h>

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
    // hardware_concurrency returns 0 when it cannot tell.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vorlin::platform
