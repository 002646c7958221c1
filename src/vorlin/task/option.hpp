#pragma once
// How one compress request wants its images compressed. One record per request, shared by every
// image of that request (std::shared_ptr<const Option>) and never changed afterwards.

#include <optional>
#include <string>

namespace vorlin::task {

struct Option {
    // Folder that receives the output; empty means the output replaces the image in its folder.
    std::string outputDir;
    // "" keeps the image's format; a name of the table of output formats (img/output_formats.hpp:
    // "webp_lossy", "webp_lossless", "avif", "jxl") converts; anything else makes the compression
    // fail with kErrorFormatNotSupported.
    std::string format;
    // The output keeps the original's modification and access times.
    bool keepDates = false;
    // Each successful result is measured against its original (img/quality.hpp); the distance
    // is published with the image's status. A failed measurement never fails the compression.
    bool measure = false;
    // Compress even where the output folder holds a known result: one the same original gave
    // with the same option (see TaskImage::TakeKnownResult).
    bool force = false;
    // A perceptual target (the option's "quality": {"distance": D}): each result is the smallest
    // the output's encoder makes within this butteraugli distance of its original
    // (img/quality_search.hpp), else the output's lossless answer, else none (the image stays as
    // it was, as for a result that is not smaller). Its distance is published as with measure.
    // Empty: the fixed recipes.
    std::optional<double> targetDistance = std::nullopt;
};

}  // namespace vorlin::task
