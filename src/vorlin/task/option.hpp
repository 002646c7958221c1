#pragma once
// How one compress request wants its images compressed. One record per request, shared by every
// image of that request (std::shared_ptr<const Option>) and never changed afterwards.

#include <string>

namespace vorlin::task {

struct Option {
    // Folder that receives the output; empty means the output replaces the image in its folder.
    std::string OutputDir;
    // "" keeps the image's format; "webp_lossy" and "webp_lossless" convert to WebP; anything
    // else makes the compression fail with errorFormatNotSupported.
    std::string Format;
};

inline constexpr const char* kFormatWebpLossy = "webp_lossy";
inline constexpr const char* kFormatWebpLossless = "webp_lossless";

}  // namespace vorlin::task
