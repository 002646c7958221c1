// libFuzzer entry: any bytes through decoding, fitting, resampling and PNG encoding. A raster
// that comes back must encode; anything else is a crash for the fuzzer to report.

#include <cstdint>
#include <cstdlib>

#include "vorlin/img/png_encode.hpp"
#include "vorlin/img/thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorlin::img;
    // Small enough that a damaged header claiming a huge image stays cheap.
    const DecodeLimits limits{uint64_t{1} << 22};
    auto thumb = ThumbnailFromBytes({data, size}, limits);
    if (thumb.err) return 0;
    if (!IsConsistent(thumb.value)) std::abort();
    if (thumb.value.width == 0 || thumb.value.height == 0) return 0;
    if (PNGImageToBytes(thumb.value).err) std::abort();
    return 0;
}
