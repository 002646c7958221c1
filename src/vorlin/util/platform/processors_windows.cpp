#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "vorlin/util/platform/processors.hpp"

namespace vorlin::platform {

unsigned AvailableProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(process)));
    return std::max(1u, std::thread::hardware_concurrency());
}

void SpreadNewThread() {
    // Nothing to do: Windows gives a thread that becomes ready an idle processor when there is one.
}

}  // namespace vorlin::platform
