#pragma once
// Platform seam: how many processors the process may use.
// processors_<platform>.cpp implements it; the build picks the one for the target system.

namespace vorlin::platform {

// The logical processors this process may run on: those of its affinity mask where the system
// keeps one (taskset, a container's CPU set), else every processor of the machine; at least 1.
// Asked anew at each call.
unsigned AvailableProcessors();

}  // namespace vorlin::platform
