#pragma once
// The smallest result that stays within a perceptual distance of its original: a bisection over
// the one lossy setting of the output's encoder (recipes.hpp, TunableEncoder), every candidate
// measured against the original (quality.hpp) decoded once.
//
// The search keeps the closest setting known to miss the target and the farthest known to meet
// it and halves the steps between them. It ends after at most kMaxSearchEncodes encodes, when the
// two are neighbours, when a step no longer changes the size (a candidate as large as the one
// before it, or the two ends' sizes within 1 % of each other: what is left to find cannot be
// smaller by more), or when a candidate that misses is
// already no smaller than `limit` (every closer setting is larger still). The chosen result is the
// smallest candidate that met the target, else the output's lossless answer; never one that
// missed it. Candidates are temporary files beside `outputPath` (util::CreateTempBeside), the
// chosen one renamed over it and the rest removed; nothing else is written.
//
// Runs on the calling thread: the tools one after the other, the metric on one thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "vorlin/img/exec.hpp"
#include "vorlin/protocol/image_format.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::img {

inline constexpr int kMaxSearchEncodes = 8;

struct SearchOutcome {
    // A result within the target is at the output path; false: none was found (the original
    // stays), and the output path is as it was.
    bool found = false;
    double distance = 0;  // the result's measured distance
    bool scaled = false;  // measured on scaled copies (see MeasureOptions::maxPixels)
    int encodes = 0;      // candidates made, the lossless answer included
    std::string setting;  // the chosen setting as its tool spells it; "lossless" for the answer
};

// Compresses `inputPath` (of `format`) into the output format named `outputFormat` at
// `outputPath` (an existing temporary file, replaced when a result is found). Errors: the
// input's (unreadable, damaged), a tool's, or a candidate that cannot be measured.
Result<SearchOutcome> SearchQuality(const ToolRunner& tools, std::string_view outputFormat,
                                    protocol::ImageFormat format, const std::string& inputPath,
                                    const std::string& outputPath, double targetDistance,
                                    std::int64_t limit);

}  // namespace vorlin::img
