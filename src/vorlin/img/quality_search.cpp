/*
 * Looks for a small encoding of a picture that stays within a target butteraugli distance, by
 * bisecting the steps of a tunable encoder. Each try goes to a temporary file, is sized and
 * measured against the original, which is decoded once, and replaces the best so far only if it
 * meets the target with fewer bytes. A lossless answer competes from the start or serves as the
 * last resort, as the encoder asks. Only the winner is renamed to the output path.
 */
#include "vorlin/img/quality_search.hpp"

#include <algorithm>
#include <optional>

#include "vorlin/img/quality.hpp"
#include "vorlin/img/recipes.hpp"
#include "vorlin/util/atomic_file.hpp"
#include "vorlin/util/files.hpp"
#include "vorlin/util/log.hpp"
#include "vorlin/util/platform/durable_file.hpp"
#include "vorlin/util/platform/file_status.hpp"

namespace vorlin::img {
namespace {

struct Candidate {
    util::TempFile file;
    std::int64_t size = 0;
    Quality quality;
    int step = 0;
};

// Whether `smaller` leaves less than 1 % of `larger` to gain.
bool Settled(std::int64_t smaller, std::int64_t larger) {
    // Integer arithmetic: for 10000 bytes a gap of 100 is settled and 101 is not. It also holds
    // when `smaller` is in fact the larger one.
    return larger - smaller <= larger / 100;
}

}  // namespace

Result<SearchOutcome> SearchQuality(const ToolRunner& tools, std::string_view outputFormat,
                                    protocol::ImageFormat format, const std::string& inputPath,
                                    const std::string& outputPath, double targetDistance,
                                    std::int64_t limit) {
    // The original first: a damaged one fails before any tool runs.
    auto reference = QualityReference::Load(inputPath, {.threads = 1});
    if (reference.err)
        return {{}, Error::New(reference.err.Kind(), "unreadable image: " + reference.err.Text())};
    auto encoder = MakeTunableEncoder(tools, outputFormat, format, inputPath);
    if (encoder.err) return {{}, encoder.err};
    const TunableEncoder& enc = *encoder.value;

    SearchOutcome outcome;
    // Runs one try from temporary file to measured candidate. It is counted before the tool runs,
    // so the total includes lossless tries.
    const auto make = [&](auto&& write) -> Result<Candidate> {
        // In the output's own folder, so the final rename need not cross file systems.
        auto [file, err] = util::CreateTempBeside(outputPath);
        if (err) return {{}, err};
        file.CloseFd();  // the tools write it by name
        ++outcome.encodes;
        if (Error e = write(file.path())) return {{}, e};
        auto status = platform::StatusOf(file.path());
        if (status.err) return {{}, status.err};
        auto measured = reference.value.Measure(file.path());
        if (measured.err) return {{}, measured.err};
        return {Candidate{std::move(file), status.value.size, measured.value, 0}, {}};
    };

    int lo = -1;           // the closest step known to miss (-1: none)
    int hi = enc.Steps();  // the farthest step known to meet (Steps(): none)
    std::optional<Candidate> best;
    std::optional<std::int64_t> missSize;
    std::optional<std::int64_t> lastSize;
    // An empty optional without an error means no usable lossless answer: the encoder wrote none,
    // or it misses the target. The first case travels through make as kNotFound and is turned back
    // here.
    const auto lossless = [&]() -> Result<std::optional<Candidate>> {
        auto c = make([&](const std::string& out) -> Error {
            auto [wrote, err] = enc.Lossless(out);
            if (err) return err;
            if (!wrote) return Error::New(ErrorKind::kNotFound, "");
            return {};
        });
        if (c.err.Is(ErrorKind::kNotFound)) return {std::nullopt, {}};
        if (c.err) return {std::nullopt, c.err};
        log::Debug("[quality] {}: the lossless answer gives {} bytes at distance {:.3f}", inputPath,
                   c.value.size, c.value.quality.distance);
        if (c.value.quality.distance > targetDistance) return {std::nullopt, {}};
        c.value.step = -1;
        return {std::move(c.value), {}};
    };
    if (enc.LosslessFirst()) {
        auto answer = lossless();
        if (answer.err) return {{}, answer.err};
        best = std::move(answer.value);
    }
    bool first = true;
    while (hi - lo > 1 && outcome.encodes < kMaxSearchEncodes) {
        // With 10 steps and a first step of 6 that meets, hi becomes 6 and the next try is -1 + 7
        // / 2 = 2; if that misses, 4 follows.
        const int step = first ? std::clamp(enc.FirstStep(), 0, hi - 1) : lo + (hi - lo) / 2;
        first = false;
        auto c = make([&](const std::string& out) { return enc.Encode(step, out).err; });
        if (c.err) return {{}, c.err};
        c.value.step = step;
        // A step that leaves the size as it was: the setting no longer matters here.
        const bool unchanged = lastSize == c.value.size;
        lastSize = c.value.size;
        log::Debug("[quality] {}: {} gives {} bytes at distance {:.3f}", inputPath,
                   enc.Describe(step), c.value.size, c.value.quality.distance);
        if (c.value.quality.distance <= targetDistance) {
            hi = step;
            // A later step that meets may still be no smaller than the lossless answer, so size
            // decides, not order.
            if (!best || c.value.size < best->size) best = std::move(c.value);
            // Taking size to grow with the step, what remains lies between the last miss and the
            // best, so under 1 % is left to gain.
            if (unchanged || (missSize && Settled(*missSize, best->size))) break;
        } else {
            lo = step;
            missSize = c.value.size;
            // A miss already at the limit ends the search, since the steps still open are the
            // higher ones, expected to be larger yet.
            if (unchanged || c.value.size >= limit) break;
            if (best && Settled(*missSize, best->size)) break;
        }
    }

    std::optional<Candidate> chosen = std::move(best);
    // Tried even when the loop has used up its encodes, so the total can pass kMaxSearchEncodes by
    // one.
    if (!chosen && !enc.LosslessFirst()) {
        auto answer = lossless();
        if (answer.err) return {{}, answer.err};
        chosen = std::move(answer.value);
    }
    // Finding nothing is a result, not an error; the output path stays untouched.
    if (!chosen) {
        log::Info("[quality] {}: nothing within distance {} after {} encodes", inputPath,
                  targetDistance, outcome.encodes);
        return {outcome, {}};
    }
    if (Error err = platform::RenameReplacing(chosen->file.path(), outputPath)) return {{}, err};
    chosen->file.Keep();
    // Finish runs once, on the chosen file only; a lossless answer, marked by step -1, skips it.
    if (chosen->step >= 0) {
        if (Error err = enc.Finish(outputPath).err) return {{}, err};
    }
    outcome.found = true;
    outcome.distance = chosen->quality.distance;
    outcome.scaled = chosen->quality.scaled;
    outcome.setting = chosen->step >= 0 ? enc.Describe(chosen->step) : "lossless";
    log::Info("[quality] {}: {} at distance {:.2f} (target {}) after {} encodes", inputPath,
              outcome.setting, outcome.distance, targetDistance, outcome.encodes);
    return {outcome, {}};
}

}  // namespace vorlin::img
