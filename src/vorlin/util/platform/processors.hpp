#pragma once
// Platform seam: how many processors the process may use, and a new thread's way onto an idle
// one.
// processors_<platform>.cpp implements it; the build picks the one for the target system.

namespace vorlin::platform {

// The logical processors this process may run on: those of its affinity mask where the system
// keeps one (taskset, a container's CPU set), else every processor of the machine; at least 1.
// Asked anew at each call.
unsigned AvailableProcessors();

// The first call of a thread started to share a burst of work with the thread that started it:
// gives the system its chance to run it on another processor that is idle. (Linux starts a
// thread on its creator's processor and may keep both queued there, taking turns, for tens of
// milliseconds while another processor idles; a thread that has slept is woken onto an idle one.)
void SpreadNewThread();

}  // namespace vorlin::platform
