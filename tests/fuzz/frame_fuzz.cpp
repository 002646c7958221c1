// libFuzzer entry: any bytes as the frames a client sends on the event channel. Each step must
// take no more than it was given, ask for more than it has when it needs more, and give back a
// payload of the announced length; anything else is a crash for the fuzzer to report.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlin/web/http/ws/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlin::web::ws;
    // A small limit keeps hostile lengths cheap while still crossing every length form.
    constexpr std::uint64_t kLimit = 1 << 20;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
        FrameStep step = ParseFrame(rest, kLimit);
        switch (step.kind) {
            case FrameStep::Kind::Failed:
                if (!step.err) std::abort();
                return 0;
            case FrameStep::Kind::NeedMore:
                if (step.need <= rest.size()) std::abort();
                return 0;
            case FrameStep::Kind::Frame:
                if (step.used == 0 || step.used > rest.size()) std::abort();
                if (step.frame.payload.size() > kLimit || step.frame.opcode > 0xF) std::abort();
                if (step.used < step.frame.payload.size() + 6) std::abort();
                rest.remove_prefix(step.used);
                break;
        }
    }
}
